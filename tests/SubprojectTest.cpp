// The project added to another CMake build, on a machine without the test
// tools: the mosquitto programs and valgrind are hidden behind empty files in
// a mount namespace of the test's own, and unshare behind a program that
// notes each call, so a test-only probe would show.
#include "Broker.h"
#include "Process.h"
#include "TempDir.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using namespace testsupport;

namespace {

// The parent sets no build type and no warning flags, so any that turn up for it in the cache or
// in its compile command must have come from the subproject. KELMOSQUITTO_SOURCE is passed in by
// the script below.
const std::string kParentCMake = R"(cmake_minimum_required(VERSION 3.16)
project(Parent LANGUAGES CXX)
add_subdirectory(${KELMOSQUITTO_SOURCE} kelmosquitto)
add_executable(parent main.cpp)
target_link_libraries(parent PRIVATE KelMosquitto::client)
)";

// The inner block destroys the client before mosquitto_lib_cleanup runs. The exit status is 0 only
// when create left a handle in m_mosq, and since this program is the script's last command, that
// status decides the whole build step.
const std::string kParentMain = R"(#include <kelmosquitto/KelMosquitto.h>

int main()
{
    mosquitto_lib_init();
    int result = 0;
    {
        KelMosquitto client;
        client.create("");
        result = client.m_mosq != nullptr ? 0 : 1;
    }
    mosquitto_lib_cleanup();
    return result;
}
)";

// Runs the configure and build in a new mount namespace with the tools hidden.
const std::string kHideToolsAndBuild = R"sh(set -e
for tool in "$MOSQUITTO" "$MOSQUITTO_PUB" "$MOSQUITTO_SUB" "$MOSQUITTO_PASSWD" \
            $(command -v valgrind || true); do
  mount --bind "$ABSENT" "$tool"
done
mount --bind "$RECORDER" "$(command -v unshare)"
# CMP0109: a file that is not executable is not a program (CMake 3.16 took it).
"$CMAKE" -S "$PARENT" -B "$BUILD" -G "$GENERATOR" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_POLICY_DEFAULT_CMP0109=NEW -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DKELMOSQUITTO_SOURCE="$SOURCE"
"$CMAKE" --build "$BUILD" --target parent
"$BUILD/parent"
)sh";

// The compile command of the compile_commands.json entry for file.
std::string compileCommand(const std::string& database, const std::string& file)
{
    // An entry is found by its exact file path, so the caller must pass the path as CMake writes
    // it. Without a match the result is empty, which the test has to rule out before it looks for
    // missing flags.
    const std::size_t at = database.find("\"file\": \"" + file + "\"");
    if (at == std::string::npos) {
        return {};
    }
    // The text from the entry's opening brace up to its "file" key is taken, which holds the
    // command because CMake writes "command" ahead of "file".
    const std::size_t begin = database.rfind('{', at);
    return database.substr(begin, at - begin);
}

}  // namespace

TEST(SubprojectTest, ALibraryOnlyBuildNeedsNoTestToolsAndLeavesTheParentsSettingsAlone)
{
    TempDir dir;
    mkdir(dir.file("parent").c_str(), 0755);
    writeFile(dir.file("parent/CMakeLists.txt"), kParentCMake);
    writeFile(dir.file("parent/main.cpp"), kParentMain);
    writeFile(dir.file("absent"), "");
    // The recorder appends its arguments as one line and then fails, so a configure step that
    // calls unshare leaves a trace even if it ignores the failure.
    writeFile(dir.file("recorder"), "#!/bin/sh\necho \"$*\" >>\"" + dir.file("unshare-calls") +
                                        "\"\nexit 1\n");
    // A bind mount shows the mode of its source. The recorder must therefore be executable to be
    // run, while "absent" stays without the execute bit so that find_program passes over it.
    chmod(dir.file("recorder").c_str(), 0755);

    // This tries the real unshare with a harmless command first, since making a mount namespace
    // needs rights that many containers do not give.
    const int probe = Process({{KELMOSQUITTO_TEST_UNSHARE, "-m", "true"}, {}, StandardInput::DevNull})
                          .exitCode(10s);
    if (probe != 0) {
        GTEST_SKIP() << "no mount namespace here, so the test tools cannot be hidden";
    }

    ProcessOptions options;
    // The mounts belong to the namespace of this shell and go away with it, so the tools stay
    // visible to the rest of the machine.
    options.argv = {KELMOSQUITTO_TEST_UNSHARE, "-m", "/bin/sh", "-c", kHideToolsAndBuild};
    options.environment = {{"MOSQUITTO", kMosquitto},
                           {"MOSQUITTO_PUB", kMosquittoPub},
                           {"MOSQUITTO_SUB", kMosquittoSub},
                           {"MOSQUITTO_PASSWD", kMosquittoPasswd},
                           {"ABSENT", dir.file("absent")},
                           {"RECORDER", dir.file("recorder")},
                           {"CMAKE", kCMake},
                           {"GENERATOR", kCMakeGenerator},
                           {"CXX", kCxxCompiler},
                           {"PARENT", dir.file("parent")},
                           {"BUILD", dir.file("build")},
                           {"SOURCE", kSourceDir}};
    options.input = StandardInput::DevNull;
    Process build(std::move(options));
    // With set -e, a failed mount, configure, build or run of the parent program ends the script
    // with a non-zero status.
    ASSERT_EQ(build.exitCode(300s), 0) << build.out().text() << build.err().text();

    EXPECT_EQ(readFile(dir.file("unshare-calls")), "") << "a test-only probe ran";
    const std::string cache = readFile(dir.file("build/CMakeCache.txt"));
    EXPECT_NE(cache.find("KELMOSQUITTO_BUILD_TESTS:BOOL=OFF\n"), std::string::npos);
    EXPECT_NE(cache.find("KELMOSQUITTO_BUILD_BENCH:BOOL=OFF\n"), std::string::npos);
    EXPECT_EQ(cache.find("CMAKE_BUILD_TYPE:STRING=RelWithDebInfo"), std::string::npos)
        << "the project chose the parent's build type";

    const std::string database = readFile(dir.file("build/compile_commands.json"));
    const std::string parent = compileCommand(database, dir.file("parent/main.cpp"));
    const std::string own =
        compileCommand(database, std::string(kSourceDir) + "/client/KelMosquitto.cpp");
    // Both commands must have been found first: an empty string contains no -Wpedantic either, so
    // the check on the parent would pass without proving anything.
    ASSERT_FALSE(parent.empty()) << database;
    ASSERT_FALSE(own.empty()) << database;
    EXPECT_EQ(parent.find("-Wpedantic"), std::string::npos) << parent;
    EXPECT_NE(own.find("-Wpedantic"), std::string::npos) << own;
}
