-- Schema of the quorvel database, for the tests, the demo and new
-- installations. Load it into an empty database:
--   mariadb QUORVEL < sql/schema.sql
--
-- Conventions:
--  * Times are DATETIME, flags TINYINT, traffic and uptime counters BIGINT,
--    percentages and volts DOUBLE (written with one or three decimals).
--  * Every flag column is nullable: the daemon reads a NULL flag of devices,
--    user_group and companies as set (read_location as clear), as rows
--    written by older front ends may hold. Each flag still has an explicit
--    default, so a row that leaves it out gets a plain 0 or 1, never a NULL
--    that silently switches a feature on.
--  * Limits have no default: an empty limit reads as the daemon documents
--    (0 for the thresholds, 2 for max_fails and max_fails_msg).
--  * MyISAM throughout: the nightly backup copies the table files while the
--    server runs (after FLUSH TABLES), and a table the server reports as
--    crashed is repaired with REPAIR TABLE.
--  * `groups` is a reserved word in MySQL 8: always quote it.

SET NAMES utf8mb4;

-- One row per monitored device. Maintained by the front end, by CSV imports
-- and by trap registration; the daemon updates state and identity columns.
CREATE TABLE devices (
  device_id             INT NOT NULL AUTO_INCREMENT,
  group_id              INT NULL,
  -- Addresses through SIM 1, 2 and 3.
  hostname              VARCHAR(255) NULL,
  hostname_alt          VARCHAR(255) NULL,
  hostname_alt2         VARCHAR(255) NULL,
  -- SNMPv1 community, and the SNMPv3 credentials (snmp_prot other than 0).
  community             VARCHAR(255) NULL,
  snmp_prot             INT NULL DEFAULT 0,
  v3_username           VARCHAR(255) NULL,
  v3_authentication     INT NULL DEFAULT 0,   -- 0 none, 1 MD5, 2 SHA1
  v3_authpsw            VARCHAR(255) NULL,
  v3_privacy            INT NULL DEFAULT 0,   -- 0 none, 1 DES, 2 AES
  v3_privpsw            VARCHAR(255) NULL,
  -- Compared without regard to letter case, like the daemon's own lookup.
  mac                   VARCHAR(64) NULL,
  period                INT NULL,             -- minutes; NULL or 0: the configured default
  trap                  TINYINT NULL DEFAULT 0,  -- reports by trap instead of being polled
  enabled               TINYINT NULL DEFAULT 1,
  read_location         TINYINT NULL DEFAULT 0,
  read_gps              TINYINT NULL DEFAULT 1,
  read_temp_volt        TINYINT NULL DEFAULT 1,
  -- Connection value and counters of the last answer per SIM: the base of
  -- the next traffic difference. The connection value is compared as text.
  last_connect          VARCHAR(32) NULL,
  last_rx               BIGINT NULL,
  last_tx               BIGINT NULL,
  last_connect2         VARCHAR(32) NULL,
  -- Text: older imports left the word null here, which the daemon reads as
  -- "no base yet" for the next SIM 2 difference.
  last_rx2              VARCHAR(32) NULL,
  last_tx2              BIGINT NULL,
  last_connect3         VARCHAR(32) NULL,
  last_rx3              BIGINT NULL,
  last_tx3              BIGINT NULL,
  last_status           INT NULL,
  last_level            INT NULL,
  last_quality          INT NULL,
  last_temp             INT NULL,
  last_volt             DOUBLE NULL,
  last_time_act         DATETIME NULL,
  last_time_act_alt     DATETIME NULL,
  last_time_act_alt2    DATETIME NULL,
  uptime                BIGINT NULL,          -- seconds
  -- Failure state per SIM: 0 answering, counts failed polls, 255 down or unused.
  health                INT NULL DEFAULT 0,
  health_alt            INT NULL DEFAULT 0,
  health_alt2           INT NULL DEFAULT 0,
  num_send_avail        INT NULL DEFAULT 0,
  num_fails_msg         INT NULL DEFAULT 0,
  -- Traffic accounts per SIM since its accounting start day of the month.
  accounting_start      INT NULL DEFAULT 1,
  accounting_start_alt  INT NULL DEFAULT 1,
  accounting_start_alt2 INT NULL DEFAULT 1,
  rx_account            BIGINT NULL DEFAULT 0,
  tx_account            BIGINT NULL DEFAULT 0,
  rx_account_alt        BIGINT NULL DEFAULT 0,
  tx_account_alt        BIGINT NULL DEFAULT 0,
  rx_account_alt2       BIGINT NULL DEFAULT 0,
  tx_account_alt2       BIGINT NULL DEFAULT 0,
  -- Identity as read from the device.
  description           VARCHAR(255) NULL,
  product               VARCHAR(255) NULL,
  firmware              VARCHAR(255) NULL,
  name                  VARCHAR(255) NULL,
  location              VARCHAR(255) NULL,
  sn                    VARCHAR(64) NULL,
  imei                  VARCHAR(64) NULL,
  esn                   VARCHAR(64) NULL,
  coordinates           VARCHAR(64) NULL,     -- "latitude,longitude"
  -- Set for a device that registered itself by trap.
  new                   TINYINT NULL DEFAULT 0,
  new_time              DATETIME NULL,
  PRIMARY KEY (device_id),
  KEY devices_mac (mac)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- One row per recorded answer (poll or trap). Hundreds of thousands a day.
CREATE TABLE stats (
  stat_id        BIGINT NOT NULL AUTO_INCREMENT,
  device_id      INT NOT NULL,
  time           DATETIME NOT NULL,
  latency        INT NULL,                    -- ms
  rx             BIGINT NULL,
  tx             BIGINT NULL,
  rx_diff        BIGINT NULL,
  tx_diff        BIGINT NULL,
  availability   DOUBLE NULL,                 -- percent; NULL until converted
  plmn           VARCHAR(32) NULL,
  cell           BIGINT NULL,
  channel        INT NULL,
  level          INT NULL,                    -- dBm
  channel_n1     INT NULL,
  level_n1       INT NULL,
  channel_n2     INT NULL,
  level_n2       INT NULL,
  channel_n3     INT NULL,
  level_n3       INT NULL,
  channel_n4     INT NULL,
  level_n4       INT NULL,
  channel_n5     INT NULL,
  level_n5       INT NULL,
  uptime         BIGINT NULL,                 -- seconds
  connect        BIGINT NULL,
  disconnect     BIGINT NULL,
  status         INT NULL,
  alt            INT NULL,                    -- SIM reported: 0, 1, 2
  signal_quality INT NULL,
  temp           INT NULL,
  voltage        DOUBLE NULL,                 -- volts
  PRIMARY KEY (stat_id),
  KEY stats_time (time),
  KEY stats_device_time (device_id, time)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- One row per device and day: running totals, rewritten by every answer.
CREATE TABLE day (
  day_id         BIGINT NOT NULL AUTO_INCREMENT,
  device_id      INT NOT NULL,
  date           DATE NOT NULL,
  availability   DOUBLE NULL,
  packetloss     DOUBLE NULL,
  level_aver     INT NULL,
  level_min      INT NULL,
  level_max      INT NULL,
  latency        INT NULL,
  numconn        INT NULL,
  numswitch      INT NULL,
  numtech        INT NULL,
  rx             BIGINT NULL,
  tx             BIGINT NULL,
  cell           BIGINT NULL,
  rx2            BIGINT NULL,
  tx2            BIGINT NULL,
  rx3            BIGINT NULL,
  tx3            BIGINT NULL,
  alt_used       DOUBLE NULL,                 -- percent of answers through SIM 2
  numconn2       INT NULL,
  numswitch2     INT NULL,
  numtech2       INT NULL,
  numconn3       INT NULL,
  numswitch3     INT NULL,
  numtech3       INT NULL,
  temp_aver      INT NULL,
  temp_min       INT NULL,
  temp_max       INT NULL,
  volt_aver      DOUBLE NULL,
  volt_min       DOUBLE NULL,
  volt_max       DOUBLE NULL,
  sig_qual_aver  INT NULL,
  sig_qual_min   INT NULL,
  sig_qual_max   INT NULL,
  PRIMARY KEY (day_id),
  -- The day row is written by INSERT, then UPDATE: the insert of an existing
  -- row must fail.
  UNIQUE KEY day_device_date (device_id, date)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- One row per failed poll (or overdue trap).
CREATE TABLE fails (
  fail_id        BIGINT NOT NULL AUTO_INCREMENT,
  device_id      INT NOT NULL,
  time           DATETIME NOT NULL,
  PRIMARY KEY (fail_id),
  KEY fails_time (time)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- One row per device group and report period.
CREATE TABLE summary (
  summary_id      BIGINT NOT NULL AUTO_INCREMENT,
  group_id        INT NOT NULL,
  time            DATETIME NOT NULL,
  device_working  INT NULL,
  average_latency INT NULL,
  average_level   INT NULL,
  availability    DOUBLE NULL,
  packetloss      DOUBLE NULL,
  PRIMARY KEY (summary_id),
  KEY summary_group_time (group_id, time)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- Alert rows: one per recipient. posted_email / posted_sms: 0 not on that
-- channel, 1 pending, 2 handed to the sender.
CREATE TABLE log (
  log_id        BIGINT NOT NULL AUTO_INCREMENT,
  time          DATETIME NOT NULL,
  event         TEXT NULL,
  user_id       INT NULL,
  company_id    INT NULL,
  posted_email  TINYINT NULL DEFAULT 0,
  posted_sms    TINYINT NULL DEFAULT 0,
  PRIMARY KEY (log_id),
  KEY log_posted_email (posted_email),
  KEY log_posted_sms (posted_sms)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

CREATE TABLE users (
  user_id     INT NOT NULL AUTO_INCREMENT,
  company_id  INT NULL,
  username    VARCHAR(64) NULL,
  password    VARCHAR(255) NULL,              -- the server's PASSWORD() hash
  rights      INT NULL DEFAULT 0,
  email       VARCHAR(255) NULL,
  phone       VARCHAR(32) NULL,
  PRIMARY KEY (user_id),
  KEY users_username (username)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- Subscriptions of a user to the events of a device group, per event kind
-- and channel. A subscription left out of an insert is off.
CREATE TABLE user_group (
  user_group_id   INT NOT NULL AUTO_INCREMENT,
  group_id        INT NOT NULL,
  user_id         INT NOT NULL,
  status_email    TINYINT NULL DEFAULT 0,
  status_sms      TINYINT NULL DEFAULT 0,
  traffic_email   TINYINT NULL DEFAULT 0,
  traffic_sms     TINYINT NULL DEFAULT 0,
  level_email     TINYINT NULL DEFAULT 0,
  level_sms       TINYINT NULL DEFAULT 0,
  trap_poll_email TINYINT NULL DEFAULT 0,
  trap_poll_sms   TINYINT NULL DEFAULT 0,
  temp_email      TINYINT NULL DEFAULT 0,
  temp_sms        TINYINT NULL DEFAULT 0,
  volt_email      TINYINT NULL DEFAULT 0,
  volt_sms        TINYINT NULL DEFAULT 0,
  qual_email      TINYINT NULL DEFAULT 0,
  qual_sms        TINYINT NULL DEFAULT 0,
  space_email     TINYINT NULL DEFAULT 0,
  space_sms       TINYINT NULL DEFAULT 0,
  PRIMARY KEY (user_group_id),
  KEY user_group_group (group_id)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- Device groups: owner company, event limits and the summary period.
CREATE TABLE `groups` (
  group_id           INT NOT NULL AUTO_INCREMENT,
  company_id         INT NULL,
  level_limit        INT NULL,                -- dBm; 0: no level event
  traffic_limit      BIGINT NULL,             -- bytes per accounting period; 0: none
  traffic_limit_alt  BIGINT NULL,
  traffic_limit_alt2 BIGINT NULL,
  report_period      INT NULL,                -- seconds between summary rows
  temp_limit_lo      INT NULL,
  temp_limit_hi      INT NULL,
  volt_limit_lo      DOUBLE NULL,
  volt_limit_hi      DOUBLE NULL,
  qual_limit_lo      INT NULL,
  max_fails          INT NULL,                -- failed polls until an address is down
  max_fails_msg      INT NULL,                -- failed polls until the status-off message
  delay_msg          INT NULL,                -- minutes before that message goes out
  PRIMARY KEY (group_id)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- Companies: alert settings, message texts, daily limits, sender settings.
CREATE TABLE companies (
  company_id      INT NOT NULL AUTO_INCREMENT,
  warning_enabled TINYINT NULL DEFAULT 1,
  -- What names a device in an event text.
  ident_descr     TINYINT NULL DEFAULT 1,
  ident_location  TINYINT NULL DEFAULT 0,
  ident_ip        TINYINT NULL DEFAULT 0,
  ident_mac       TINYINT NULL DEFAULT 0,
  sms_hostname    VARCHAR(255) NULL,          -- GSM modem reached over TCP
  sms_port        INT NULL,
  smtp_hostname   VARCHAR(255) NULL,
  smtp_port       INT NULL,
  smtp_from       VARCHAR(255) NULL,
  smtp_sub        VARCHAR(255) NULL,
  smtp_user       VARCHAR(255) NULL,
  smtp_psw        VARCHAR(255) NULL,
  msg_status_off  VARCHAR(255) NULL,
  msg_status_on   VARCHAR(255) NULL,
  msg_traffic     VARCHAR(255) NULL,
  msg_level       VARCHAR(255) NULL,
  msg_trap_poll   VARCHAR(255) NULL,
  msg_temp_lo     VARCHAR(255) NULL,
  msg_temp_hi     VARCHAR(255) NULL,
  msg_volt_lo     VARCHAR(255) NULL,
  msg_volt_hi     VARCHAR(255) NULL,
  msg_qual_lo     VARCHAR(255) NULL,
  sms_limit       INT NULL DEFAULT 0,         -- rows per day; below 1: no limit
  email_limit     INT NULL DEFAULT 0,
  -- Registration of unknown devices by trap, into default_group.
  default_group   INT NULL,
  addtrap_en      TINYINT NULL DEFAULT 0,
  time_send       VARCHAR(8) NULL,            -- "h:mm" of the daily MAC-conflict notice
  PRIMARY KEY (company_id)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- The daemon's heartbeat for the watchdog: one row.
CREATE TABLE wd_info (
  wd_id     INT NOT NULL AUTO_INCREMENT,
  time      DATETIME NULL,
  num_poll  BIGINT NULL DEFAULT 0,
  num_trap  BIGINT NULL DEFAULT 0,
  backup    TINYINT NULL DEFAULT 0,           -- 1 while the nightly job runs
  PRIMARY KEY (wd_id)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;

-- Devices a front-end user picked for display. The daemon only flushes it
-- before the nightly file copy.
CREATE TABLE selection (
  selection_id INT NOT NULL AUTO_INCREMENT,
  user_id      INT NULL,
  device_id    INT NULL,
  PRIMARY KEY (selection_id),
  KEY selection_user (user_id)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;
