#pragma once

#include "Broker.h"
#include "Process.h"

#include <mosquitto.h>

#include <string>
#include <vector>

namespace testsupport {

// Lines and patterns of the driver's output; inline, so that they are set
// before any test file's own constants are built from them.
inline const std::string kTag = "^\\[Mosquitto\\] ";
// "mosquitto version=X.Y.Z" of the library
inline const std::string kVersionLine = "mosquitto version=" + std::to_string(LIBMOSQUITTO_MAJOR) +
                                        "." + std::to_string(LIBMOSQUITTO_MINOR) + "." +
                                        std::to_string(LIBMOSQUITTO_REVISION);
// The console pause's prompt, without a newline.
inline const std::string kPausePrompt = "Press any key to continue . . . ";
// exitThread's last line, and a line of its watchdog.
inline const std::string kStopEnd = kTag + "exitThread,pHandle=\\(nil\\),end$";
inline const std::string kWatchdog = kTag + "exitThread,disconnect,pHandle=\\(nil\\),nWait=";
// The broker's grant of a QoS 1 subscription.
inline const std::string kSubscribed = kTag + "onSubscribe,mid=\\d+,qos_count=1,granted_qos=1,";

// The driver with these arguments.
ProcessOptions driverRun(const std::vector<std::string>& arguments,
                         StandardInput input = StandardInput::Pipe);

// A broker with the plain listener and the TLS listener the subscribe run
// logs in to, with user "root" and this password.
BrokerConfig tlsBroker(const std::string& password);

// The subscribe run with this CA file and password and the default user.
ProcessOptions subscribeRun(const std::string& caFile, const std::string& password);

// mosquitto_sub on the plain port, printing "test_topic PAYLOAD" for each
// message on test_topic; extra arguments are added (a session, a QoS).
ProcessOptions foreignSubscriber(const std::vector<std::string>& extra = {});

// What a foreign subscriber prints for a whole publish run.
std::vector<std::string> publishRunMessages();

// mosquitto_pub on the plain port; throws if it fails.
void publishOnPlainPort(const std::string& topic, const std::string& payload);

// Pattern of the message line the subscribe run prints for a QoS 0 message on
// test_topic whose payload is plain text.
std::string messageLine(const std::string& payload);

// After the first key has stopped the client (exitThread's last line within
// stopTimeout), the second key ends the process; its pause then meets the end
// of input, and the driver exits with 0.
void expectOrderlyEnd(Process& run, Clock::duration stopTimeout);

}  // namespace testsupport
