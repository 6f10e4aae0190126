// Exact texts of the statements a recorded answer or failure writes: the
// stats row, the devices updates of a polled and of a trap-mode device, the
// day row and the failure's rows. Pure functions, no server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "monitor/poll_recording.h"
#include "monitor/registry_types.h"
#include "snmp/item_codes.h"
#include "snmp/snmp_thread.h"

namespace veltrane {
namespace {

// Builds the fixed record time that every expected statement spells out; the minutes and seconds
// are left at their defaults and print as ":00:00".
TRecordTime Noon() {
  TRecordTime t;
  t.Year = 2024;
  t.Month = 3;
  t.Day = 5;
  t.Hour = 12;
  return t;
}

// An answer on the primary address with the figures of a typical poll.
TAnswerFacts Facts() {
  // TargetDevice 7 is the id in the stats row. Availability 200/3 is 66.666…, which the stats row
  // prints as "66.7". Uptime 3600 reaches polled updates as uptime=3600.
  TAnswerFacts f;
  f.TargetDevice = 7;
  f.Time = Noon();
  f.Rx = 1000;
  f.Tx = 2000;
  f.RxDiff = 100;
  f.TxDiff = 200;
  f.Uptime = 3600;
  f.Availability = 200.0f / 3.0f;
  f.Loss = 0;
  return f;
}

// The slot's rx must be both filled and marked present, or StatsInsertSql returns "". The connect
// text "12" becomes last_connect=12, or last_connect3=12 for the third address.
std::unique_ptr<TSnmpThread> Slot() {
  auto s = TSnmpThread::Create(false);
  s->Data.rx = "1000";
  s->Present.rx = true;
  s->Data.connect = "12";
  return s;
}

// Every devices update copies these health flags and account counters in this order, ending with
// num_send_avail=3 and num_fails_msg, so the expected texts repeat them verbatim.
THist Entry() {
  THist e;
  e.device_id = 7;
  e.Health = 0;
  e.HealthAlt = 255;
  e.HealthAlt2 = 255;
  e.RxAccount = 1;
  e.TxAccount = 2;
  e.RxAccountAlt = 3;
  e.TxAccountAlt = 4;
  e.RxAccountAlt2 = 5;
  e.TxAccountAlt2 = 6;
  e.NumSendAvail = 3;
  return e;
}

// The fixed head of every stats insert, ending at the alt column; signal_quality, temp and voltage
// are appended after it only when the facts carry them.
const char kStatsColumns[] =
    "INSERT INTO stats (device_id,time,latency,rx,tx,rx_diff,tx_diff,availability,plmn,cell,"
    "channel,level,channel_n1,level_n1,channel_n2,level_n2,channel_n3,level_n3,channel_n4,"
    "level_n4,channel_n5,level_n5,uptime,connect,disconnect,status,alt";

TEST(StatsInsert, ColumnsAndValuesFollowWhatTheAnswerCarried) {
  // Full answer: quality and temperature add their columns at the end.
  {
    // Fields left unset (channel, most neighbour cells, disconnect) print as null. The voltage
    // text "12345" is written as 12.345, and the cell comes from CellLiteral "6699".
    auto s = Slot();
    s->ResponseTime = 240;
    s->Data.plmn = "23003";
    s->Data.level = "-85";
    s->Data.channel_n1 = "10";
    s->Data.level_n1 = "-120";
    s->Data.status = "3";
    s->Data.temp = "45";
    s->Data.voltage = "12345";
    TAnswerFacts f = Facts();
    f.CellLiteral = "6699";
    f.HasQuality = true;
    f.Quality = -12;
    f.TempPresent = true;
    EXPECT_EQ(StatsInsertSql(f, *s),
              std::string(kStatsColumns) +
                  ",signal_quality,temp,voltage) VALUES (7,\"2024-03-05 12:00:00\",240,1000,2000,"
                  "100,200,66.7,23003,6699,null,-85,10,null,null,null,null,null,null,null,null,"
                  "null,3600,12,null,3,0,-12,45,12.345)");
  }
  // Latency 0, level -120, no cell, second address, a device text that is
  // not a number goes in quoted and escaped.
  {
    auto s = Slot();
    // A response time of 0 is written as null latency. ReportedSim 1 makes the final alt value 1
    // instead of 0.
    s->ResponseTime = 0;
    s->Data.level = "-120";
    // A quote and a backslash in the operator text are each escaped with a backslash inside double
    // quotes, giving "O2\"x\\".
    s->Data.plmn = "O2\"x\\";
    TAnswerFacts f = Facts();
    f.ReportedSim = 1;
    f.Availability = 100;
    EXPECT_EQ(StatsInsertSql(f, *s),
              std::string(kStatsColumns) +
                  ") VALUES (7,\"2024-03-05 12:00:00\",null,1000,2000,100,200,100.0,"
                  "\"O2\\\"x\\\\\",null,null,null,null,null,null,null,null,null,null,null,null,"
                  "null,3600,12,null,null,1)");
  }
  // An exact half at the hundredths rounds away from zero (printf's "%4.1f"
  // would give 12.2 and 0.2).
  {
    auto s = Slot();
    TAnswerFacts f = Facts();
    // 12.25 gives "12.3" and 0.25 gives " 0.3". The leading space shows the four-character width
    // is kept while the half still rounds up.
    f.Availability = 12.25f;
    EXPECT_NE(StatsInsertSql(f, *s).find(",200,12.3,"), std::string::npos) << StatsInsertSql(f, *s);
    f.Availability = 0.25f;
    EXPECT_NE(StatsInsertSql(f, *s).find(",200, 0.3,"), std::string::npos) << StatsInsertSql(f, *s);
  }
  // No counters, or an unknown MAC: no row.
  {
    auto s = Slot();
    // Without the rx counter no stats row is built, whatever else the facts say.
    s->Present.rx = false;
    EXPECT_EQ(StatsInsertSql(Facts(), *s), "");
    s->Present.rx = true;
    TAnswerFacts f = Facts();
    f.RowsWanted = false;
    EXPECT_EQ(StatsInsertSql(f, *s), "");
  }
}

TEST(PolledDevicesUpdate, CarriesStateIdentitySerialsAndPosition) {
  // The six MAC bytes print as upper-case hex joined by colons, including a zero first byte.
  // Coordinates need WantGps plus both latitude and longitude present.
  auto s = Slot();
  s->Data.status = "3";
  s->Data.level = "-85";
  s->Data.mac = std::string("\x00\x11\x22\x33\x44\xff", 6);
  s->WantGps = true;
  s->Data.latitude = "50.1";
  s->Data.longitude = "14.4";
  s->Present.latitude = s->Present.longitude = true;
  s->ReadIdentity = true;
  // The description splits at its last word: "TQX Router" becomes the name and "3.0.7" the
  // firmware. The AltFamilyOid object id turns the product into "TQX-5820".
  s->Data.description = "TQX Router 3.0.7";
  s->Data.uni_oid = std::string(AltFamilyOid);
  s->Data.location = "Hall \"B\"";
  s->SerialsRead = true;
  s->Data.sn = "123";
  // An esn of "0" and an empty imei are both written as null. The location goes in only because
  // dev.read_location is set.
  s->Data.esn = "0";
  s->Data.temp = "45";
  s->Data.voltage = "12345";
  TMainDbRec dev;
  dev.read_location = true;
  dev.ReadSerialsPending = true;
  THist e = Entry();
  TAnswerFacts f = Facts();
  f.HasQuality = true;
  f.Quality = -12;
  f.TempPresent = true;
  EXPECT_EQ(PolledDevicesSql(f, *s, dev, e),
            "UPDATE devices SET last_connect=12,last_rx=1000,last_tx=2000,last_status=3,"
            "last_level=-85,health=0,health_alt=255,health_alt2=255,rx_account=1,tx_account=2,"
            "rx_account_alt=3,tx_account_alt=4,rx_account_alt2=5,tx_account_alt2=6,uptime=3600,"
            "mac=\"00:11:22:33:44:FF\",coordinates=\"50.1,14.4\","
            "last_time_act=\"2024-03-05 12:00:00\",product=\"TQX-5820\",firmware=\"3.0.7\","
            "name=\"TQX Router\",location=\"Hall \\\"B\\\"\",sn=\"123\",imei=null,esn=null,"
            "last_quality=-12,last_temp=45,last_volt=12.345,num_send_avail=3,num_fails_msg=0 "
            "WHERE device_id=7");
  // Taking the serials clears the device's pending flag, so the next poll does not ask for them
  // again.
  EXPECT_FALSE(dev.ReadSerialsPending);
  EXPECT_EQ(e.ProductUni, "TQX-5820");
}

TEST(PolledDevicesUpdate, MinimalAnswerUnknownObjectIdAndUnwantedRows) {
  // Third address, no MAC, no GPS flags; an unknown sysObjectID leaves the
  // model name as product and an empty ProductUni.
  auto s = Slot();
  // With ReportedSim 7 the update writes the third address's columns (last_connect3, last_rx3,
  // last_tx3, last_time_act_alt2) instead of the primary ones.
  s->WantGps = true;
  s->Data.latitude = "50.1";
  s->Present.latitude = true;  // longitude missing: no coordinates
  s->ReadIdentity = true;
  s->Data.description = "Box 1.2.3";
  // This object id is not in the known family, so product falls back to the first word "Box" and
  // ProductUni is emptied; "old" must not survive.
  s->Data.uni_oid = "1.3.6.1.4.1.99999.9.1";
  TMainDbRec dev;
  THist e = Entry();
  e.ProductUni = "old";
  TAnswerFacts f = Facts();
  f.ReportedSim = 7;
  EXPECT_EQ(PolledDevicesSql(f, *s, dev, e),
            "UPDATE devices SET last_connect3=12,last_rx3=1000,last_tx3=2000,last_status=null,"
            "last_level=null,health=0,health_alt=255,health_alt2=255,rx_account=1,tx_account=2,"
            "rx_account_alt=3,tx_account_alt=4,rx_account_alt2=5,tx_account_alt2=6,uptime=3600,"
            "mac=null,last_time_act_alt2=\"2024-03-05 12:00:00\",product=\"Box\","
            "firmware=\"1.2.3\",name=\"Box\",num_send_avail=3,num_fails_msg=0 WHERE device_id=7");
  EXPECT_EQ(e.ProductUni, "");

  // Rows not wanted: no statement, but the serials and identity are taken.
  s->SerialsRead = true;
  dev.ReadSerialsPending = true;
  s->Data.uni_oid = std::string(AltFamilyOid);
  // Even with no statement returned, PolledDevicesSql still clears ReadSerialsPending and sets
  // ProductUni, as the next two checks show.
  f.RowsWanted = false;
  EXPECT_EQ(PolledDevicesSql(f, *s, dev, e), "");
  EXPECT_FALSE(dev.ReadSerialsPending);
  EXPECT_EQ(e.ProductUni, "TQX-5820");
}

TEST(TrapDevicesUpdate, IdentityFromTheTrapAndTheAgentAddress) {
  struct Case {
    const char* name;
    bool description;
    const char* model;
    int32_t simIndex;
    const char* agent;
    const char* sender;
    const char* expected;
  } cases[] = {
      {"neither description nor model", false, "", 0, "10.0.0.1", "10.0.0.1",
       "UPDATE devices SET last_connect=12,last_rx=1000,last_tx=2000,last_status=null,"
       "last_level=null,health=0,health_alt=255,health_alt2=255,rx_account=1,tx_account=2,"
       "rx_account_alt=3,tx_account_alt=4,rx_account_alt2=5,tx_account_alt2=6,"
       "uptime=50000000000,last_time_act=\"2024-03-05 12:00:00\",period=\"15\","
       "hostname=\"10.0.0.1\",num_send_avail=3,num_fails_msg=0 WHERE device_id=7"},
      {"model only, agent differs from sender", false, "VX31", 1, "10.0.0.1", "10.9.9.9",
       "UPDATE devices SET product=\"VX31\",last_connect=12,last_rx=1000,last_tx=2000,"
       "last_status=null,last_level=null,health=0,health_alt=255,health_alt2=255,rx_account=1,"
       "tx_account=2,rx_account_alt=3,tx_account_alt=4,rx_account_alt2=5,tx_account_alt2=6,"
       "uptime=50000000000,last_time_act=\"2024-03-05 12:00:00\",period=\"15\""
       ", hostname_alt =\"0.0.0.0\",num_send_avail=3,num_fails_msg=0 WHERE device_id=7"},
      {"description with serials", true, "", 2, "10.0.0.1", "10.0.0.1",
       "UPDATE devices SET product=\"Box\",firmware=\"1.2.3\",name=\"Box\","
       "location=\"Roof\",sn=\"S1\",imei=null,last_connect=12,last_rx=1000,last_tx=2000,"
       "last_status=null,last_level=null,health=0,health_alt=255,health_alt2=255,rx_account=1,"
       "tx_account=2,rx_account_alt=3,tx_account_alt=4,rx_account_alt2=5,tx_account_alt2=6,"
       "uptime=50000000000,last_time_act=\"2024-03-05 12:00:00\",period=\"15\""
       ", hostname_alt2 =\"10.0.0.1\",num_send_avail=3,num_fails_msg=0 WHERE device_id=7"},
  };
  for (const Case& c : cases) {
    auto s = Slot();
    s->IsTrapSlot = true;
    // 5e12 hundredths: a trap's uptime is not cut to 32 bits.
    s->Data.uptime = "5000000000000";
    s->Data.period = "15";
    s->Data.model = c.model;
    s->Present.description = c.description;
    s->Data.description = c.description ? "Box 1.2.3" : "";
    s->Data.location = "Roof";
    s->Data.sn = "S1";
    s->Present.sn = true;
    s->Present.imei = true;  // present but empty
    s->SimIndex = c.simIndex;
    s->TrapAgent = c.agent;
    s->TrapSender = c.sender;
    TMainDbRec dev;
    dev.read_location = true;
    THist e = Entry();
    TAnswerFacts f = Facts();
    // Neither TargetDevice nor RowsWanted applies here: the WHERE clause takes device_id 7 from
    // the entry, and the statement is built anyway.
    f.TargetDevice = 99;  // the trap statement names the entry's own device
    f.RowsWanted = false; // and is built all the same
    EXPECT_EQ(TrapDevicesSql(f, *s, &dev, e), c.expected) << c.name;
  }
}

TEST(TrapDevicesUpdate, OnlyAValidPeriodIsWritten) {
  // A period outside 1 to 527040 minutes is not given: the stored period
  // stays, instead of null that the next load would replace by the default.
  const struct {
    const char* period;
    const char* part;  // expected ",period=..." or "" when left out
  } cases[] = {{"15", ",period=\"15\","}, {"527040", ",period=\"527040\","},
               {"0", ""}, {"-5", ""}, {"99999999", ""}, {"527041", ""}, {"", ""}, {"x", ""},
               {"9223372036854775808", ""}};
  // Zero, negatives, 527041, empty text, non-numbers and one past the largest signed 64-bit value
  // all drop the period column. The bounds 1 and 527040 are kept.
  for (const auto& c : cases) {
    auto s = Slot();
    s->IsTrapSlot = true;
    s->Data.period = c.period;
    THist e = Entry();
    // A null device is accepted; with no record, no location can be written.
    const std::string sql = TrapDevicesSql(Facts(), *s, nullptr, e);
    if (*c.part)
      EXPECT_NE(sql.find(c.part), std::string::npos) << c.period << ": " << sql;
    else
      EXPECT_EQ(sql.find("period="), std::string::npos) << c.period << ": " << sql;
  }
}

TEST(DayRow, FiguresRoundHalfToEvenAndVoltageAverageIsWholeVolts) {
  // Halves go to the even neighbour. -171/2 = -85.5 becomes -86, 5/2 = 2.5 becomes 2, 91/2 = 45.5
  // becomes 46, and -25/2 = -12.5 becomes -12.
  THist e = Entry();
  e.LevelSum = -171;  // -85.5 -> -86
  e.LevelCount = 2;
  e.LevelMin = -86;
  e.LevelMax = -85;
  e.LatencySum = 5;  // 2.5 -> 2
  e.DayAnswers = 2;
  e.NumConn = 1;
  e.NumSwitch2 = 2;
  e.NumTech3 = 3;
  // Rx of five billion checks that day counters are written beyond 32 bits.
  e.Rx = 5000000000LL;
  e.Tx = 6;
  e.Rx2 = 7;
  // Cell 200 is counted twice and 100 once, so the most frequent cell, 200, becomes TopCell.
  e.CountCell(100);
  e.CountCell(200);
  e.CountCell(200);
  // The share uses only the first two addresses: SamplesAlt 2 out of Samples+SamplesAlt 3 gives
  // 66.7 for alt_used, and SamplesAlt2's 5 is ignored.
  e.Samples = 1;
  e.SamplesAlt = 2;
  e.SamplesAlt2 = 5;  // the third address takes no part in the share
  e.TempSum = 91;     // 45.5 -> 46
  e.TempCount = 2;
  e.TempMin = 45;
  e.TempMax = 46;
  // 24.69 over two samples averages 12.345 V, but volt_aver keeps whole volts (12.000) while min
  // and max keep the thousandths.
  e.VoltSum = 24.69;  // two samples of 12.345 V
  e.VoltMin = 12.345;
  e.VoltMax = 12.345;
  e.QualSum = -25;  // -12.5 -> -12
  e.QualCount = 2;
  e.QualMin = -13;
  e.QualMax = -12;
  const TDayFigures g = DayFiguresOf(e);
  EXPECT_EQ(g.LevelAver, -86);
  EXPECT_EQ(g.Latency, 2);
  EXPECT_EQ(g.TopCell, "200");
  EXPECT_EQ(g.TempAver, 46);
  EXPECT_EQ(g.VoltAver, 12.0);
  EXPECT_EQ(g.QualAver, -12);

  TAnswerFacts f = Facts();
  f.Availability = 100;
  f.Loss = 0;
  f.TempPresent = true;
  f.HasQuality = true;
  // Loss 0 prints as " 0.0" with the same four-character width as the stats row. The counters land
  // in their own columns: numconn=1, numswitch2=2 and numtech3=3.
  EXPECT_EQ(AnswerDayInsertSql(f, g, e, true),
            "INSERT INTO day (device_id,date,availability,packetloss,level_aver,level_min,"
            "level_max,latency,numconn,numswitch,numtech,rx,tx,cell,rx2,tx2,rx3,tx3,alt_used,"
            "numconn2,numswitch2,numtech2,numconn3,numswitch3,numtech3,temp_aver,temp_min,"
            "temp_max,volt_aver,volt_min,volt_max,sig_qual_aver,sig_qual_min,sig_qual_max) "
            "VALUES (7,\"2024-03-05\",100.0, 0.0,-86,-86,-85,2,1,0,0,5000000000,6,200,7,0,0,0,"
            "66.7,0,2,0,0,0,3,46,45,46,12.000,12.345,12.345,-12,-13,-12)");
  EXPECT_EQ(AnswerDayUpdateSql(f, g, e, true),
            "UPDATE day SET availability=100.0,packetloss= 0.0,level_aver=-86,level_min=-86,"
            "level_max=-85,latency=2,numconn=1,numswitch=0,numtech=0,rx=5000000000,tx=6,"
            "cell=200,rx2=7,tx2=0,rx3=0,tx3=0,alt_used=66.7,numconn2=0,numswitch2=2,"
            "numtech2=0,numconn3=0,numswitch3=0,numtech3=3,temp_aver=46,temp_min=45,"
            "temp_max=46,volt_aver=12.000,volt_min=12.345,volt_max=12.345,sig_qual_aver=-12,"
            "sig_qual_min=-13,sig_qual_max=-12 where device_id=7 and date=\"2024-03-05\"");

  // Without temperature and quality the optional columns stay out; no
  // counters or unwanted rows build nothing.
  f.TempPresent = f.HasQuality = false;
  EXPECT_EQ(AnswerDayUpdateSql(f, g, e, true).find("temp"), std::string::npos);
  EXPECT_EQ(AnswerDayInsertSql(f, g, e, true).find("sig_qual"), std::string::npos);
  // A false last argument yields no day statement even when every figure is present.
  EXPECT_EQ(AnswerDayInsertSql(f, g, e, false), "");
  EXPECT_EQ(AnswerDayUpdateSql(f, g, e, false), "");
  f.RowsWanted = false;
  EXPECT_EQ(AnswerDayInsertSql(f, g, e, true), "");
  EXPECT_EQ(AnswerDayUpdateSql(f, g, e, true), "");

  // Latency sums beyond 32 bits.
  THist busy;
  // 6000000000 over 2000 answers is 3000000, which needs a sum wider than 32 bits.
  busy.LatencySum = 6000000000LL;
  busy.DayAnswers = 2000;
  EXPECT_EQ(DayFiguresOf(busy).Latency, 3000000);

  // An empty day: no cell, no share.
  const TDayFigures empty = DayFiguresOf(THist{});
  EXPECT_EQ(empty.TopCell, "null");
  EXPECT_EQ(empty.AltShare, 0.0f);
  EXPECT_EQ(empty.Latency, 0);
}

TEST(FailureStatements, Texts) {
  const TRecordTime t = Noon();
  EXPECT_EQ(FailsInsertSql(7, t),
            "INSERT INTO fails (device_id,time) VALUES (7,\"2024-03-05 12:00:00\")");
  THist e = Entry();
  e.Health = 1;
  e.NumFailsMsg = 1;
  // A failure touches only the health flags and message counters; none of the last_* columns or
  // the accounts are written.
  EXPECT_EQ(HealthUpdateSql(e),
            "UPDATE devices SET health=1,health_alt=255,health_alt2=255,num_send_avail=3,"
            "num_fails_msg=1 WHERE device_id=7");
  // The last two arguments are availability and packet loss: 0 and 100 print as " 0.0" and
  // "100.0", and 100 and 25 as "100.0" and "25.0".
  EXPECT_EQ(FailDayInsertSql(7, t, 0, 100),
            "INSERT INTO day (device_id,date,availability,packetloss) VALUES "
            "(7,\"2024-03-05\", 0.0,100.0)");
  EXPECT_EQ(FailDayUpdateSql(7, t, 100, 25),
            "UPDATE day SET availability=100.0,packetloss=25.0 where device_id=7 and "
            "date=\"2024-03-05\"");
}

}  // namespace
}  // namespace veltrane
