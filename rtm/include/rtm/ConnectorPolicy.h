// How one data connection behaves, read once from its connector profile into
// typed fields (a connection policy object, not a bag of strings). Both port
// kinds read it through read(); a side reads "dataport.<side>.<key>" over
// "dataport.<key>". Every key, its range and default is in the settings table
// (rtm/Settings.h).
#pragma once

#include <rtm/RTC.h>

#include <cstddef>
#include <string>

namespace RTC
{
struct ConnectorPolicy
{
  enum Interface { kCorbaCdr, kDirect };
  // push: the out-port sends each sample; pull: the in-port's read() gets one.
  enum DataFlow { kPush, kPull };
  enum Subscription { kFlush, kNew, kPeriodic };
  enum FullPolicy { kOverwrite, kDoNothing, kBlock };
  enum EmptyPolicy { kReadback, kReadNothing, kReadBlock };
  // What a publisher thread (kNew, kPeriodic) sends when it runs: the latest
  // sample only (new), every queued sample (all), the oldest one (fifo), or
  // every queued one of each (skip_count + 1)-th sample written (skip). The
  // queue holds buffer_length samples; when full, the oldest is overwritten.
  enum PushPolicy { kPushNew, kPushAll, kPushFifo, kPushSkip };

  // kDirect: asked for a connection without the broker; it is made so when
  // both ports live in this process and the subscription is flush.
  Interface interface_type = kCorbaCdr;
  DataFlow dataflow = kPush;
  Subscription subscription = kFlush;
  bool little_endian = true;
  double push_rate_hz = 1000.0;  // kPeriodic only
  double push_timeout_s = 0.25;  // bound on one push (out-port side), or on one pull's get (in-port side)
  PushPolicy push_policy = kPushNew;  // kNew and kPeriodic only
  long skip_count = 0;                 // kPushSkip only
  double handover_timeout_s = 0.0;  // kNew/kPeriodic: write() waits for an idle publisher
  bool oneway = false;              // kNew/kPeriodic: pushes expect no reply (but one in 0.1 s)
  size_t max_bytes = 32u << 20;     // kNew/kPeriodic: bytes the publisher queue holds at most
  size_t buffer_length = 8;
  FullPolicy full_policy = kOverwrite;
  double write_timeout_s = 1.0;  // kBlock only
  EmptyPolicy empty_policy = kReadback;
  double read_timeout_s = 1.0;   // kReadBlock only
  long fan_in = 100;             // connectors an in-port accepts
  bool allow_dup_connection = false;

  // The policy of the connector profile `nv` as the `side` ("inport" or
  // "outport") sees it; false with `error` ("connection refused: <key>: '<value>'
  // is not ...") when a key is invalid or asks for what is not served
  // (interface type other than corba_cdr or direct, data flow other than push
  // or pull, pull over direct).
  static bool read(const SDOPackage::NVList& nv, const char* side, ConnectorPolicy& policy, std::string& error);
  // The profile value of an empty policy ("readback", "do_nothing", "block").
  static const char* name(EmptyPolicy policy);
};
}  // namespace RTC
