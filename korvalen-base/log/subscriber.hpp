#pragma once
// The process-wide log subscriber: installed once, it writes every event its filter lets through
// as one line (korvalen-base/log/format.hpp) with a single write to its file descriptor. Its
// filter can be replaced while it runs; call sites pick the new filter up at their next event.

#include <unistd.h>

#include "korvalen-base/log/filter.hpp"
#include "korvalen-base/log/log.hpp"

namespace korvalen_base::log {

struct SubscriberOptions {
  bool colour = true;
  int fd = STDOUT_FILENO;
};

// Installs the subscriber with its first filter. False when one is installed already, in which
// case nothing changes. Also stops SIGPIPE from ending the process when the output is a pipe whose
// reader has gone (unless the program chose a SIGPIPE disposition of its own).
bool install_subscriber(Filter filter, SubscriberOptions options);

// Replaces the whole filter of the installed subscriber. False when none is installed.
bool reload_filter(Filter filter);

// Formats the event and writes it to the subscriber's output. Used by emit().
void write_event(const Event& event);

}  // namespace korvalen_base::log
