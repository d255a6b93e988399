/*
 * Builds the command lines, broker settings and expected output that tests of the driver share.
 * The option builders start nothing: a caller hands their result to a Process, then compares its
 * log with the patterns made here. publishOnPlainPort alone runs a program, and returns after it
 * has ended.
 */
#include "DriverRuns.h"

#include "Tools.h"

#include <gtest/gtest.h>

namespace testsupport {

ProcessOptions driverRun(const std::vector<std::string>& arguments, StandardInput input)
{
    ProcessOptions options;
    options.argv = {kDriver};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.input = input;
    return options;
}

BrokerConfig tlsBroker(const std::string& password)
{
    BrokerConfig config;
    config.tls = true;
    config.password = password;
    return config;
}

ProcessOptions subscribeRun(const std::string& caFile, const std::string& password)
{
    ProcessOptions options = driverRun({"subscribe"});
    options.environment = {{"KELMOSQUITTO_CAFILE", caFile},
                           {"KELMOSQUITTO_PASSWORD", password},
                           {"KELMOSQUITTO_USERNAME", std::nullopt}};
    return options;
}

ProcessOptions foreignSubscriber(const std::vector<std::string>& extra)
{
    ProcessOptions options;
    options.argv = {kMosquittoSub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort),
                    "-t", "test_topic", "-v"};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.input = StandardInput::DevNull;
    return options;
}

std::vector<std::string> publishRunMessages()
{
    std::vector<std::string> lines;
    for (int i = 1; i <= 100; ++i) {
        lines.push_back("test_topic test message " + std::to_string(i));
    }
    return lines;
}

void publishOnPlainPort(const std::string& topic, const std::string& payload)
{
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", std::to_string(kPlainPort), "-t", topic,
                "-m", payload});
}

// The payload goes into the pattern unescaped, so regex characters in it would act as such. "hi"
// gives a line ending in "payloadlen=2,payload=hi$".
std::string messageLine(const std::string& payload)
{
    return "^mid=0,topic=test_topic,qos=0,retain=0,payloadlen=" + std::to_string(payload.size()) +
           ",payload=" + payload + "$";
}

void expectOrderlyEnd(Process& run, Clock::duration stopTimeout)
{
    ASSERT_TRUE(run.out().waitFor(kStopEnd, stopTimeout)) << run.out().text();
    // The optional is true for any exit, even with status 0, so this fails if the driver ended
    // before the second key.
    EXPECT_FALSE(run.waitExit(300ms)) << "the driver did not wait for its second key";
    run.write("\n");
    EXPECT_TRUE(run.out().waitForText(kPausePrompt, 5s));
    run.closeInput();
    EXPECT_EQ(run.exitCode(5s), 0) << run.err().text();
}

}  // namespace testsupport
