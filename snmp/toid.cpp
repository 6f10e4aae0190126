/*
 * Gives numbered access to the named fields of Toid and ToidRec through tables of member pointers,
 * one entry per slot in TOidSlot order. At(n) and Clear therefore reach the same storage as the
 * names do. At checks the slot against the table size and throws std::out_of_range beyond it.
 * ToidRec has no flag for model, so its table stops one entry short.
 */
#include "snmp/toid.h"

#include <stdexcept>

namespace veltrane {
namespace {

using TextField = std::string Toid::*;
using FlagField = bool ToidRec::*;

// Field order must follow TOidSlot.
constexpr std::array<TextField, ToidSize> kTextFields = {
    &Toid::rx,         &Toid::tx,          &Toid::plmn,       &Toid::cell,
    &Toid::channel,    &Toid::level,       &Toid::channel_n1, &Toid::level_n1,
    &Toid::channel_n2, &Toid::level_n2,    &Toid::channel_n3, &Toid::level_n3,
    &Toid::channel_n4, &Toid::level_n4,    &Toid::channel_n5, &Toid::level_n5,
    &Toid::uptime,     &Toid::connect,     &Toid::disconnect, &Toid::status,
    &Toid::switch1,    &Toid::mac,         &Toid::uni_oid,    &Toid::description,
    &Toid::location,   &Toid::sn,          &Toid::imei,       &Toid::esn,
    &Toid::spare,      &Toid::period,      &Toid::latitude,   &Toid::longitude,
    &Toid::signalq,    &Toid::num_sim,     &Toid::temp,       &Toid::voltage,
    &Toid::model,
};

// Same order as kTextFields without the last entry, model. Example: ToidRec::At(oidModel), that is
// At(36), throws, while Toid::At(36) returns model.
constexpr std::array<FlagField, ToidRecSize> kFlagFields = {
    &ToidRec::rx,         &ToidRec::tx,          &ToidRec::plmn,       &ToidRec::cell,
    &ToidRec::channel,    &ToidRec::level,       &ToidRec::channel_n1, &ToidRec::level_n1,
    &ToidRec::channel_n2, &ToidRec::level_n2,    &ToidRec::channel_n3, &ToidRec::level_n3,
    &ToidRec::channel_n4, &ToidRec::level_n4,    &ToidRec::channel_n5, &ToidRec::level_n5,
    &ToidRec::uptime,     &ToidRec::connect,     &ToidRec::disconnect, &ToidRec::status,
    &ToidRec::switch1,    &ToidRec::mac,         &ToidRec::uni_oid,    &ToidRec::description,
    &ToidRec::location,   &ToidRec::sn,          &ToidRec::imei,       &ToidRec::esn,
    &ToidRec::spare,      &ToidRec::period,      &ToidRec::latitude,   &ToidRec::longitude,
    &ToidRec::signalq,    &ToidRec::num_sim,     &ToidRec::temp,       &ToidRec::voltage,
};

// Adding a member to either struct without raising its size constant breaks the build here. The
// asserts do not check the order of the table entries.
static_assert(sizeof(Toid) == ToidSize * sizeof(std::string), "Toid holds exactly its slots");
static_assert(sizeof(ToidRec) == ToidRecSize * sizeof(bool), "ToidRec holds exactly its flags");

}  // namespace

std::string& Toid::At(std::size_t slot) {
  if (slot >= ToidSize) throw std::out_of_range("Toid slot");
  return this->*kTextFields[slot];
}

const std::string& Toid::At(std::size_t slot) const {
  if (slot >= ToidSize) throw std::out_of_range("Toid slot");
  return this->*kTextFields[slot];
}

void Toid::Clear() {
  for (auto f : kTextFields) (this->*f).clear();
}

bool& ToidRec::At(std::size_t slot) {
  if (slot >= ToidRecSize) throw std::out_of_range("ToidRec slot");
  return this->*kFlagFields[slot];
}

bool ToidRec::At(std::size_t slot) const {
  if (slot >= ToidRecSize) throw std::out_of_range("ToidRec slot");
  return this->*kFlagFields[slot];
}

void ToidRec::Clear() {
  for (auto f : kFlagFields) this->*f = false;
}

}  // namespace veltrane
