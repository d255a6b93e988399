#pragma once

#include "BenchSetup.h"
#include "Process.h"

#include <memory>

namespace bench {

// The broker of the whole run, with both listeners: plain and anonymous on
// 127.0.0.1:1883, TLS with the user name and password on 127.0.0.1:1884. It
// holds every message a subscriber does not read (no queue limit), so a
// stopped contender finds the whole flood waiting. Makes the certificates
// and the password file in the work folder first, unless an earlier broker
// made them. The listeners are setup's ports; extraConfig adds lines to its
// configuration.
std::unique_ptr<testsupport::Process> startBroker(const Setup& setup,
                                                  const std::string& extraConfig = "");

}  // namespace bench
