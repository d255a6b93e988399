/*
 * Builds the library from its source tree, installs it to a private prefix and checks what a user
 * of that installation gets: the driver, the examples, the guide's programs and the older include
 * form. The tests share one installation object; the first to need it pays for the build and the
 * rest reuse its prefix. Helpers build the examples into folders beside that prefix and return a
 * program's path, which the tests run as a child process against a broker on port 1883. The checks
 * rest on exit codes and on exact lines of output, so changed wording in an example shows up here.
 */
#include "Broker.h"
#include "Process.h"
#include "TempDir.h"
#include "Tools.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

using namespace testsupport;

namespace {

// Start of a regular expression, hence the escaped brackets. The caret ties the match to the start
// of a line, so what follows the tag must be the callback's own text.
const std::string kTag = "^\\[Mosquitto\\] ";

// The package as a user gets it: built from this source tree without its
// tests and installed to a private prefix, once per test process.
class Installation {
public:
    static const Installation& get()
    {
        // Constructed by the first caller and kept until the process exits. The constructor stores
        // a failure instead of throwing: a throw would leave the static uninitialised, and the
        // next test would go through the whole failing build again.
        static Installation installation;
        if (!installation.m_strFailure.empty()) {
            throw std::runtime_error(installation.m_strFailure);
        }
        return installation;
    }

    std::string prefix() const { return m_dir.file("prefix"); }
    // Only names a path. Tests that write files there run mkdir -p first, and each needs a name of
    // its own because the directory is shared.
    std::string folder(const std::string& name) const { return m_dir.file(name); }

private:
    Installation()
    {
        const std::string build = m_dir.file("build");
        // hardware_concurrency() may return 0 when the count is unknown; the lower bound turns 0
        // or 1 into 2 jobs, while 8 stays 8.
        const std::string jobs = std::to_string(std::max(2u, std::thread::hardware_concurrency()));
        try {
            runOrThrow({kCMake, "-S", kSourceDir, "-B", build, "-G", kCMakeGenerator,
                        std::string("-DCMAKE_CXX_COMPILER=") + kCxxCompiler,
                        "-DKELMOSQUITTO_BUILD_TESTS=OFF", "-DKELMOSQUITTO_BUILD_BENCH=OFF"},
                       120s);
            runOrThrow({kCMake, "--build", build, "--parallel", jobs}, 600s);
            runOrThrow({kCMake, "--install", build, "--prefix", prefix()}, 60s);
        } catch (const std::exception& error) {
            m_strFailure = std::string("installing the package failed: ") + error.what();
        }
    }

    TempDir m_dir;
    // Empty after a complete installation; otherwise the text that get() throws to each caller.
    std::string m_strFailure;
};

std::string examplesDir()
{
    return std::string(kSourceDir) + "/examples";
}

// The example as its own CMake project, finding the package by its prefix.
std::string buildExampleWithCMake()
{
    const Installation& installation = Installation::get();
    // Every caller uses the same build folder, so after the first call CMake finds the programs up
    // to date and has little left to do.
    const std::string build = installation.folder("example-cmake");
    runOrThrow({kCMake, "-S", examplesDir(), "-B", build, "-G", kCMakeGenerator,
                std::string("-DCMAKE_CXX_COMPILER=") + kCxxCompiler,
                "-DCMAKE_PREFIX_PATH=" + installation.prefix()},
               120s);
    runOrThrow({kCMake, "--build", build}, 300s);
    return build + "/kelmosquitto-listen";
}

// The example compiled by hand with the flags of kelmosquitto.pc, warnings
// as errors, so that the installed headers must compile cleanly for users.
std::string buildExampleWithPkgConfig()
{
    const Installation& installation = Installation::get();
    const std::string program = installation.folder("listen-pkg-config");
    ProcessOptions compile;
    // The values arrive through the environment and are quoted, so a path with spaces stays one
    // word. The pkg-config substitution is left unquoted on purpose: the shell has to split its
    // output into separate flags.
    compile.argv = {"/bin/sh", "-c",
                    "\"$CXX\" -std=c++17 -Wall -Wextra -Wpedantic -Werror \"$SOURCE\" -o \"$PROGRAM\" "
                    "$(\"$PKG_CONFIG\" --cflags --libs kelmosquitto)"};
    compile.environment = {{"CXX", kCxxCompiler},
                           {"SOURCE", examplesDir() + "/listen.cpp"},
                           {"PROGRAM", program},
                           {"PKG_CONFIG", kPkgConfig},
                           {"PKG_CONFIG_PATH", installation.prefix() + "/lib/pkgconfig"}};
    runOrThrow(compile, 300s);
    return program;
}

// A positive limit is the number of messages after which the program ends; with 0 it runs until
// its input closes.
ProcessOptions listen(const std::string& program, int limit)
{
    ProcessOptions options;
    options.argv = {program, "127.0.0.1", "1883", "test_topic", std::to_string(limit)};
    return options;
}

void publish(const std::string& payload)
{
    runOrThrow({kMosquittoPub, "-h", "127.0.0.1", "-p", "1883", "-t", "test_topic", "-m", payload});
}

}  // namespace

TEST(InstalledPackageTest, TheDriverRunsFromThePrefix)
{
    Process run({{Installation::get().prefix() + "/bin/kelmosquitto-driver"},
                 {},
                 StandardInput::Closed});
    ASSERT_EQ(run.exitCode(10s), 0) << run.out().text() << run.err().text();
    // The expected version comes from the mosquitto header this test was compiled with, so a
    // driver that reports a different one fails.
    EXPECT_EQ(run.out().texts().at(0), "mosquitto version=" + std::to_string(LIBMOSQUITTO_MAJOR) +
                                           "." + std::to_string(LIBMOSQUITTO_MINOR) + "." +
                                           std::to_string(LIBMOSQUITTO_REVISION));
}

// Holds a function pointer, not a finished path, so the build runs inside the test body, where an
// exception fails that one test, and not while the cases are being registered.
struct BuildCase {
    const char* name;
    std::string (*build)();
    friend void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }
};

class ExampleBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ExampleBuildTest, PrintsWhatIsPublishedAndStopsAfterItsCount)
{
    const std::string program = GetParam().build();
    Broker broker;
    broker.start();
    Process run(listen(program, 2));
    // The publishes must wait for this line: they are not retained, so a message sent before the
    // broker has the subscription would be lost and the count never reached.
    ASSERT_TRUE(run.out().waitFor(kTag + "onSubscribe,mid=1,qos_count=1,granted_qos=1,", 10s))
        << run.out().text() << run.err().text();

    publish("first message");
    publish("second message");
    ASSERT_EQ(run.exitCode(10s), 0) << run.out().text() << run.err().text();
    EXPECT_EQ(run.out().count("^received "), 2u) << run.out().text();
    // The program has ended, so its output is complete and no waiting is needed. The index of the
    // first match sets where the next search begins: with the first message at 7, the second must
    // be at 8 or later, which checks the order too.
    const auto first = run.out().waitFor("^received test_topic: first message$", 0s);
    ASSERT_TRUE(first) << run.out().text();
    EXPECT_TRUE(run.out().waitFor("^received test_topic: second message$", 0s, *first + 1));
    // "(nil)" is how glibc prints a null pointer; its parentheses are escaped for the regular
    // expression.
    EXPECT_TRUE(run.out().waitFor(kTag + "exitThread,pHandle=\\(nil\\),end$", 0s));
    EXPECT_TRUE(run.err().text().empty()) << run.err().text();
}

INSTANTIATE_TEST_SUITE_P(Builds, ExampleBuildTest,
                         ::testing::Values(BuildCase{"CMakePackage", buildExampleWithCMake},
                                           BuildCase{"PkgConfig", buildExampleWithPkgConfig}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExampleTest, SubscribesOnceTheBrokerIsUpAndStopsAtTheEndOfItsInput)
{
    const std::string program = buildExampleWithCMake();
    Process run(listen(program, 0));
    // No broker runs yet, so a non-zero code must come first. Starting the broker before this line
    // could let the first attempt succeed, and the retry would go untested.
    ASSERT_TRUE(run.out().waitFor(kTag + "onDisconnect,rc=[1-9]", 10s)) << run.out().text();

    Broker broker;
    broker.start();
    // The recorded subscription is issued by the connect that the loop thread retries.
    ASSERT_TRUE(run.out().waitFor(kTag + "onSubscribe,mid=[0-9]+,qos_count=1,granted_qos=1,", 10s))
        << run.out().text();
    publish("late message");
    EXPECT_TRUE(run.out().waitFor("^received test_topic: late message$", 10s)) << run.out().text();
    // With a limit of 0 a received message must not end the program; only the closed input below
    // does.
    EXPECT_FALSE(run.waitExit(300ms)) << "the example stopped before its input ended";

    run.closeInput();
    EXPECT_EQ(run.exitCode(10s), 0) << run.out().text();
}

// The request and answer pair of the examples, built as installed: the
// responder answers in upper case, and an empty request with its error.
TEST(ExampleTest, TheRequesterGetsTheRespondersAnswers)
{
    const std::string listenProgram = buildExampleWithCMake();
    // The examples are one CMake project, so the responder and requester lie in the same folder as
    // the listener whose path was returned.
    const std::string folder = listenProgram.substr(0, listenProgram.rfind('/'));
    Broker broker;
    broker.start();
    ProcessOptions responderOptions;
    responderOptions.argv = {folder + "/kelmosquitto-responder", "127.0.0.1", "1883"};
    Process responder(std::move(responderOptions));
    // A request sent before the responder listens would find nobody to answer it.
    ASSERT_TRUE(responder.out().waitFor("^answering on rpc/requests", 10s)) << responder.out().text();

    ProcessOptions requesterOptions;
    requesterOptions.argv = {folder + "/kelmosquitto-requester", "127.0.0.1", "1883", "hello", "", "world"};
    requesterOptions.input = StandardInput::DevNull;
    Process requester(std::move(requesterOptions));
    // The exit code is 1 although two of the three requests are answered: the empty one gets an
    // error. The comparison below covers the whole output, so the answers must come in argument
    // order with nothing between them.
    EXPECT_EQ(requester.exitCode(20s), 1) << requester.out().text() << requester.err().text();
    EXPECT_EQ(requester.out().texts(),
              (std::vector<std::string>{"answer: HELLO", "error: nothing to answer", "answer: WORLD"}));

    responder.closeInput();
    EXPECT_EQ(responder.exitCode(10s), 0) << responder.out().text() << responder.err().text();
}

// The responder and requester of the library guide's request section
// compile as they stand against the installed package, warnings as errors.
TEST(InstalledPackageTest, TheGuidesRequestProgramsCompile)
{
    const Installation& installation = Installation::get();
    std::ifstream guide(std::string(kSourceDir) + "/docs/library.md");
    const std::string text((std::istreambuf_iterator<char>(guide)), std::istreambuf_iterator<char>());
    // A guide that cannot be opened gives an empty text, so it fails at the assertion below as
    // well.
    const std::size_t section = text.find("## Requests and answers");
    ASSERT_NE(section, std::string::npos);
    const std::string project = installation.folder("guide-requests");
    runOrThrow({"/bin/mkdir", "-p", project});
    std::size_t at = section;
    // The names follow the order of the guide's code blocks: the first cpp block after the heading
    // is taken as the responder, the next as the requester. A cpp block added before either would
    // be compiled in its place.
    for (const char* name : {"responder", "requester"}) {
        const std::size_t start = text.find("```cpp\n", at);
        ASSERT_NE(start, std::string::npos) << name;
        const std::size_t end = text.find("```\n", start + 7);
        ASSERT_NE(end, std::string::npos) << name;
        const std::string source = project + "/" + name + ".cpp";
        // 7 is the length of the opening fence with its newline, 4 that of the closing one. With
        // fences at 100 and 150 the source is the 43 characters from 107, and the next search
        // starts at 154.
        writeFile(source, text.substr(start + 7, end - start - 7));
        at = end + 4;
        ProcessOptions options;
        options.argv = {"/bin/sh", "-c",
                        "\"$CXX\" -std=c++17 -Wall -Wextra -Wpedantic -Werror \"$SOURCE\" -o \"$PROGRAM\" "
                        "$(\"$PKG_CONFIG\" --cflags --libs kelmosquitto)"};
        options.environment = {{"CXX", kCxxCompiler},
                               {"SOURCE", source},
                               {"PROGRAM", project + "/" + name},
                               {"PKG_CONFIG", kPkgConfig},
                               {"PKG_CONFIG_PATH", installation.prefix() + "/lib/pkgconfig"}};
        // Run directly and not through runOrThrow, so that a failure shows the compiler's messages
        // under the program's name and the other program is still compiled.
        Process compile(std::move(options));
        EXPECT_EQ(compile.exitCode(300s), 0) << name << ":\n" << compile.err().text();
    }
}

// A program of 0.1's form, #include <MyKelMosquitto.h>, builds only when it
// asks for the old include path: through the legacy pkg-config file, or
// KELMOSQUITTO_LEGACY_INCLUDES with the CMake package.
TEST(InstalledPackageTest, TheOldIncludeFormBuildsOnlyOnRequest)
{
    const Installation& installation = Installation::get();
    const std::string project = installation.folder("old-form");
    runOrThrow({"/bin/mkdir", "-p", project});
    writeFile(project + "/old.cpp",
              "#include <MyKelMosquitto.h>\n#include <DrainingLoop.h>\n"
              "int main() { MyKelMosquitto client; return client.m_mosq == nullptr ? 0 : 1; }\n");
    writeFile(project + "/CMakeLists.txt",
              "cmake_minimum_required(VERSION 3.16)\nproject(OldForm LANGUAGES CXX)\n"
              "find_package(KelMosquitto 0.3 CONFIG REQUIRED)\n"
              "add_executable(old old.cpp)\n"
              "target_link_libraries(old PRIVATE KelMosquitto::testclient)\n");

    // Returns the exit code instead of throwing, because one of the two calls is expected to fail.
    // The module is part of the program's name, which keeps the two outputs apart.
    const auto compile = [&](const std::string& module) {
        ProcessOptions options;
        options.argv = {"/bin/sh", "-c",
                        "\"$CXX\" -std=c++17 -Wall -Wextra -Wpedantic -Werror \"$SOURCE\" -o "
                        "\"$PROGRAM\" $(\"$PKG_CONFIG\" --cflags --libs \"$MODULE\")"};
        options.environment = {{"CXX", kCxxCompiler},
                               {"SOURCE", project + "/old.cpp"},
                               {"PROGRAM", project + "/old-" + module},
                               {"PKG_CONFIG", kPkgConfig},
                               {"MODULE", module},
                               {"PKG_CONFIG_PATH", installation.prefix() + "/lib/pkgconfig"}};
        Process process(std::move(options));
        return process.exitCode(300s);
    };
    // Source and warning flags are the same in both calls; only the pkg-config module differs, so
    // the second result shows that the source itself is sound.
    EXPECT_NE(compile("kelmosquitto"), 0);
    EXPECT_EQ(compile("kelmosquitto-legacy-includes"), 0);

    // Each variant needs its own build folder, since CMake caches a -D value and would carry it
    // into the next configure. An empty legacy leaves the variable unset.
    const auto configureAndBuild = [&](const std::string& build, const std::string& legacy) {
        std::vector<std::string> configure = {kCMake, "-S", project, "-B", build, "-G", kCMakeGenerator,
                                              std::string("-DCMAKE_CXX_COMPILER=") + kCxxCompiler,
                                              "-DCMAKE_PREFIX_PATH=" + installation.prefix()};
        if (!legacy.empty()) {
            configure.push_back("-DKELMOSQUITTO_LEGACY_INCLUDES=" + legacy);
        }
        // Configuring must succeed in both variants and throws if not, so a package that is not
        // found cannot pass for the expected build failure.
        runOrThrow(configure, 120s);
        Process process({{kCMake, "--build", build}, {}, StandardInput::Closed});
        return process.exitCode(300s);
    };
    EXPECT_NE(configureAndBuild(project + "/build-current", ""), 0);
    EXPECT_EQ(configureAndBuild(project + "/build-legacy", "ON"), 0);
}
