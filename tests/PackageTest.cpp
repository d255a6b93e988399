// The Debian packages as scripts/package builds them, checked with dpkg-deb,
// readelf and lintian. What each package must hold is derived from the
// install rules (the build's install manifest), so that a new header or
// library needs no change here.
#include "Broker.h"
#include "Process.h"
#include "TempDir.h"
#include "Tools.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// Both paths come from compile definitions, and toolsMissing() treats an empty one as a tool that
// was not found. The tests run lintian through its path; the path of dpkg-buildpackage is just
// tested for presence, because scripts/package does the building.
const char* const kDpkgBuildpackage = KELMOSQUITTO_TEST_DPKG_BUILDPACKAGE;
const char* const kLintian = KELMOSQUITTO_TEST_LINTIAN;

const std::string kRuntimeClient = "libkelmosquitto-client2";
const std::string kRuntimeTestclient = "libkelmosquitto-testclient2";
const std::string kDev = "libkelmosquitto-dev";
const std::string kDriverPackage = "kelmosquitto-driver";

// Standard output of a command that must succeed.
std::string outputOf(std::vector<std::string> argv, Clock::duration timeout = 60s)
{
    ProcessOptions options;
    options.argv = std::move(argv);
    // A command that tries to read gets end of file at once and does not wait for a terminal until
    // the timeout.
    options.input = StandardInput::DevNull;
    Process process(std::move(options));
    const int code = process.exitCode(timeout);
    if (code != 0) {
        // Both streams go into the message, since tools explain a failure on either one.
        // BuiltPackages stores this text, and the headers test counts on the exception when a
        // compile is meant to fail.
        throw std::runtime_error(process.out().text() + process.err().text() + "exit code " +
                                 std::to_string(code));
    }
    return process.out().text();
}

// Returns full paths in sorted order. A folder that cannot be opened gives an empty list and no
// error, so a caller that needs entries has to check for them. Subfolders are listed like files,
// which readManifest() uses to walk the build trees.
std::vector<std::string> filesIn(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // The first test drops "." and ".." along with hidden entries. The size test keeps the
            // offset for compare() from wrapping below zero: with suffix ".deb", "a.deb" has 5
            // characters and is compared from offset 1.
            if (name[0] != '.' && name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                names.push_back(folder + "/" + name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One package: its control fields and the paths it holds, without "./".
struct Package {
    // Path of the .deb file, kept because the tests later extract it or hand it to lintian.
    std::string strFile;
    std::map<std::string, std::string> fields;
    // Holds folders as well as files, folders without their trailing slash and symbolic links
    // under their own name, not their target's.
    std::set<std::string> paths;
    std::string strControlFiles;  // what dpkg-deb --info lists of its control archive

    bool holds(const std::string& path) const { return paths.count(path) != 0; }
};

Package readPackage(const std::string& file)
{
    Package package;
    package.strFile = file;
    // One dpkg-deb run for each field: asked for a single field, it prints the bare value without
    // the field name, so nothing has to be parsed.
    for (const char* field : {"Package", "Version", "Depends", "Multi-Arch", "Section"}) {
        std::string value = outputOf({"/usr/bin/dpkg-deb", "--field", file, field});
        // Cuts the newlines at the end. For empty output find_last_not_of() returns npos, and npos
        // + 1 wraps to 0, so the value simply stays empty.
        value.erase(value.find_last_not_of('\n') + 1);
        package.fields[field] = value;
    }
    std::istringstream listing(outputOf({"/usr/bin/dpkg-deb", "--contents", file}));
    for (std::string line; std::getline(listing, line);) {
        // The listing has the form of tar's verbose output: mode, owner, size and date stand
        // before the path, which begins at " ./". Skipping those three characters gives "usr/..."
        // as in the install manifest.
        std::size_t begin = line.find(" ./");
        if (begin == std::string::npos) {
            continue;
        }
        std::string path = line.substr(begin + 3);
        // A link is listed as "usr/lib/libx.so -> libx.so.1"; cutting at the arrow leaves
        // "usr/lib/libx.so", the name the package really holds.
        const std::size_t arrow = path.find(" -> ");
        if (arrow != std::string::npos) {
            path.erase(arrow);
        }
        // A folder "usr/bin/" becomes "usr/bin". The root entry "./" is already empty after the
        // cut above and is left out below.
        if (!path.empty() && path.back() == '/') {
            path.pop_back();
        }
        if (!path.empty()) {
            package.paths.insert(path);
        }
    }
    package.strControlFiles = outputOf({"/usr/bin/dpkg-deb", "--info", file});
    return package;
}

// The packages, built once per test process into a private folder.
class BuiltPackages {
public:
    // The local static is built on the first call and shared by the tests of this process. A
    // failed build is kept as text and thrown again here: had the constructor thrown, the next
    // call would construct the object anew and run the long build once more.
    static const BuiltPackages& get()
    {
        static BuiltPackages packages;
        if (!packages.m_strFailure.empty()) {
            throw std::runtime_error(packages.m_strFailure);
        }
        return packages;
    }

    // Throws for an unknown name, so the test fails with that name in its message. The reference
    // stays valid because the map does not change after construction.
    const Package& package(const std::string& name) const
    {
        const auto found = m_packages.find(name);
        if (found == m_packages.end()) {
            throw std::runtime_error("no package " + name + " was built");
        }
        return found->second;
    }
    const std::map<std::string, Package>& all() const { return m_packages; }
    // What the install rules installed, relative to the root ("usr/...").
    const std::vector<std::string>& installed() const { return m_installed; }
    // A path inside the build's own folder. Callers choose names that differ from each other and
    // from "debs" and "source", so that unpacked packages do not mix.
    std::string folder(const std::string& name) const { return m_dir.file(name); }

private:
    BuiltPackages()
    {
        try {
            // The script gets the target folder as its argument; its results are then read from
            // "debs" and "source" below it. The long timeout leaves room for a full package build.
            outputOf({"/bin/bash", std::string(kSourceDir) + "/scripts/package", m_dir.path()},
                     900s);
            for (const std::string& file : filesIn(m_dir.file("debs"), ".deb")) {
                Package package = readPackage(file);
                // std::move() alone moves nothing: the map copies the key out of the fields before
                // the assignment empties the package.
                m_packages[package.fields["Package"]] = std::move(package);
            }
            readManifest();
        } catch (const std::exception& error) {
            // Catches a failed script, an unreadable package and a missing manifest alike, so each
            // test reports the same cause through get().
            m_strFailure = std::string("building the packages failed: ") + error.what();
        }
    }

    // Looks two levels down, at source/<tree>/<build>, and takes the build folders by the "obj-"
    // prefix that debhelper gives them. Should several match, their manifests are joined into one
    // list.
    void readManifest()
    {
        const std::string source = m_dir.file("source");
        for (const std::string& tree : filesIn(source, "")) {
            for (const std::string& build : filesIn(tree, "")) {
                if (build.find("/obj-") == std::string::npos) {
                    continue;
                }
                // Paths as installed, without the staging folder (DESTDIR).
                std::istringstream manifest(readFile(build + "/install_manifest.txt"));
                for (std::string line; std::getline(manifest, line);) {
                    // Turns "/usr/bin/x" into "usr/bin/x", the form of Package::paths, so that
                    // both can be compared as plain strings. Blank lines and a lone "/" are passed
                    // over.
                    if (line.size() > 1 && line[0] == '/') {
                        m_installed.push_back(line.substr(1));
                    }
                }
            }
        }
        // With an empty list the loop over the installed files would check nothing and still pass,
        // so this counts as a failed build.
        if (m_installed.empty()) {
            throw std::runtime_error("no install manifest under " + source);
        }
    }

    TempDir m_dir;
    std::map<std::string, Package> m_packages;
    std::vector<std::string> m_installed;
    // Empty as long as the build succeeded; get() decides by it whether to throw.
    std::string m_strFailure;
};

bool toolsMissing()
{
    return kDpkgBuildpackage[0] == '\0' || kLintian[0] == '\0';
}

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in, which
// has to be the test itself. It goes before BuiltPackages::get(), which would start the build.
#define SKIP_WITHOUT_TOOLS()                                                            \
    if (toolsMissing()) {                                                               \
        GTEST_SKIP() << "dpkg-buildpackage (dpkg-dev, debhelper) or lintian not found"; \
    }

// The runtime package of a shared library file, named from its SONAME as
// Debian names them: libkelmosquitto_client.so.2.3.0 -> libkelmosquitto-client2.
std::string runtimePackageOf(const std::string& file)
{
    // The last group is optional, so the SONAME link libx.so.1 leads to the same package as the
    // file libx.so.1.2.0. The unversioned libx.so does not match, which sends it to the
    // development package in expectedHome().
    static const std::regex library(R"(.*/(lib[a-z_]+)\.so\.([0-9]+)(\.[0-9.]+)?$)");
    std::smatch match;
    if (!std::regex_match(file, match, library)) {
        // An empty name means "not a versioned shared library"; the callers test for it with
        // empty().
        return {};
    }
    std::string name = match[1];
    // Debian package names may not contain an underscore.
    std::replace(name.begin(), name.end(), '_', '-');
    return name + match[2].str();
}

// The package that must hold an installed file, and the path it has there.
std::pair<std::string, std::string> expectedHome(const std::string& file)
{
    // Versioned libraries are sorted out first, since they would otherwise fall through to the
    // development package at the end.
    const std::string runtime = runtimePackageOf(file);
    if (!runtime.empty()) {
        return {runtime, file};
    }
    if (file.rfind("usr/bin/", 0) == 0) {
        return {kDriverPackage, file};
    }
    if (file.rfind("usr/share/man/", 0) == 0) {
        // debhelper compresses manual pages while packaging: the manifest's
        // man1/kelmosquitto-driver.1 is looked for as man1/kelmosquitto-driver.1.gz.
        return {kDriverPackage, file + ".gz"};
    }
    return {kDev, file};  // headers, .so links, CMake package, pkg-config file
}

}  // namespace

TEST(DebianPackagesTest, EveryInstalledFileIsInThePackageOfItsKind)
{
    SKIP_WITHOUT_TOOLS();
    const BuiltPackages& built = BuiltPackages::get();
    // One runtime package for each SONAME, named after it, and the two others.
    std::set<std::string> expected = {kDev, kDriverPackage};
    for (const std::string& file : built.installed()) {
        if (!runtimePackageOf(file).empty()) {
            expected.insert(runtimePackageOf(file));
        }
    }
    std::set<std::string> names;
    for (const auto& [name, package] : built.all()) {
        names.insert(name);
    }
    // Comparing whole sets also catches a package that no installed file accounts for, which a
    // search for the expected names would miss.
    EXPECT_EQ(names, expected);

    for (const std::string& file : built.installed()) {
        const auto [name, path] = expectedHome(file);
        EXPECT_TRUE(built.package(name).holds(path)) << name << " lacks " << path;
    }
    // The manifest itself is trusted only if it names what a user needs.
    for (const char* path :
         {"usr/include/kelmosquitto/KelMosquitto.h", "usr/include/kelmosquitto/MyKelMosquitto.h",
          "usr/bin/kelmosquitto-driver", "usr/share/man/man1/kelmosquitto-driver.1"}) {
        EXPECT_NE(std::find(built.installed().begin(), built.installed().end(), path),
                  built.installed().end())
            << path << " is not installed";
    }
    const std::string multiarch = outputOf({"/usr/bin/dpkg-architecture", "-qDEB_HOST_MULTIARCH"});
    // The tool ends its answer with a newline, which is cut off: "x86_64-linux-gnu\n" gives
    // "usr/lib/x86_64-linux-gnu".
    const std::string libdir = "usr/lib/" + multiarch.substr(0, multiarch.find('\n'));
    for (const std::string& path : std::vector<std::string>{
             libdir + "/libkelmosquitto_client.so", libdir + "/libkelmosquitto_testclient.so",
          libdir + "/pkgconfig/kelmosquitto.pc", libdir + "/cmake/KelMosquitto/KelMosquittoConfig.cmake"}) {
        EXPECT_TRUE(built.package(kDev).holds(path)) << kDev << " lacks " << path;
    }

    for (const auto& [name, package] : built.all()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(package.holds("usr/share/doc/" + name + "/copyright"));
        EXPECT_TRUE(package.holds("usr/share/doc/" + name + "/changelog.Debian.gz"));
        for (const std::string& path : package.paths) {
            EXPECT_FALSE(path.size() > 2 && path.compare(path.size() - 2, 2, ".a") == 0)
                << "static library " << path;
        }
        // Nothing needs maintainer scripts: ldconfig runs by dpkg's trigger.
        for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
            // The spaces on both sides keep a longer word that merely contains the script's name
            // from matching.
            EXPECT_EQ(package.strControlFiles.find(std::string(" ") + script + " "),
                      std::string::npos)
                << script;
        }
    }
}

TEST(DebianPackagesTest, DependenciesAreComputedAndTheDevPackageMatchesItsRuntime)
{
    SKIP_WITHOUT_TOOLS();
    const BuiltPackages& built = BuiltPackages::get();
    const std::string version = built.package(kDev).fields.at("Version");
    const std::string upstream = version.substr(0, version.rfind('-'));

    struct Case {
        std::string package;
        std::string pattern;  // must match its Depends
    };
    const std::vector<Case> cases = {
        // Computed by dpkg-shlibdeps from the libraries' symbols: a version is there.
        {kRuntimeClient, R"((^|, )libmosquitto1 \(>= [0-9.]+\))"},
        {kRuntimeClient, R"((^|, )libssl3 \(>= [0-9.]+\))"},
        {kRuntimeTestclient, R"((^|, )libkelmosquitto-client2 \(>= )" + upstream + R"(\))"},
        {kDriverPackage, R"((^|, )libkelmosquitto-testclient2 \(>= )" + upstream + R"(\))"},
        {kDriverPackage, R"((^|, )libmosquitto1 \(>= [0-9.]+\))"},
        {kDev, "(^|, )libkelmosquitto-client2 \\(= " + version + "\\)"},
        {kDev, "(^|, )libkelmosquitto-testclient2 \\(= " + version + "\\)"},
        {kDev, "(^|, )libmosquitto-dev(,|$)"},
        {kDev, "(^|, )libssl-dev(,|$)"},
    };
    for (const Case& c : cases) {
        const std::string depends = built.package(c.package).fields.at("Depends");
        EXPECT_TRUE(std::regex_search(depends, std::regex(c.pattern)))
            << c.package << " Depends: " << depends << "\nlacks " << c.pattern;
    }
    for (const auto& [name, package] : built.all()) {
        EXPECT_EQ(package.fields.at("Version"), version) << name;
    }
    EXPECT_EQ(built.package(kRuntimeClient).fields.at("Multi-Arch"), "same");
    EXPECT_EQ(built.package(kDev).fields.at("Section"), "libdevel");
}

TEST(DebianPackagesTest, LibrariesCarryTheirSonameAndNoBinaryCarriesAnRpath)
{
    SKIP_WITHOUT_TOOLS();
    const BuiltPackages& built = BuiltPackages::get();
    // Counts the library files really examined, so that a pattern that matches nothing cannot let
    // the test pass; one is expected in each of the two runtime packages.
    int libraries = 0;
    for (const std::string& name : std::vector<std::string>{kRuntimeClient, kRuntimeTestclient, kDriverPackage}) {
        const Package& package = built.package(name);
        const std::string root = built.folder("unpacked-" + name);
        outputOf({"/usr/bin/dpkg-deb", "--extract", package.strFile, root});
        for (const std::string& path : package.paths) {
            // Needs three version numbers, which picks the real file libx.so.1.2.0 and passes over
            // its link libx.so.1. Otherwise each library would be examined and counted twice.
            const bool library = !runtimePackageOf(path).empty() &&
                                 std::regex_search(path, std::regex(R"(\.so\.[0-9]+\.[0-9]+\.[0-9]+$)"));
            if (!library && path.rfind("usr/bin/", 0) != 0) {
                continue;
            }
            SCOPED_TRACE(path);
            // The shell finds readelf on the PATH and then replaces itself with it, so the exit
            // code is readelf's own. The file's path arrives as $0 and needs no quoting.
            const std::string dynamic = outputOf({"/bin/sh", "-c", "exec readelf -d \"$0\"", root + "/" + path});
            EXPECT_EQ(dynamic.find("(RPATH)"), std::string::npos) << dynamic;
            EXPECT_EQ(dynamic.find("(RUNPATH)"), std::string::npos) << dynamic;
            if (library) {
                ++libraries;
                EXPECT_EQ(runtimePackageOf(path), name);
                // The SONAME is the file's name up to the major version.
                const std::string file = path.substr(path.rfind('/') + 1);
                // The 5 covers ".so." and one digit: in "libkelmosquitto_client.so.1.2.0" the
                // match is at 22, and the first 27 characters are "libkelmosquitto_client.so.1".
                const std::string soname = file.substr(0, file.find(".so.") + 5);
                EXPECT_NE(dynamic.find("Library soname: [" + soname + "]"), std::string::npos)
                    << dynamic;
                // The loader opens a library by its SONAME, so a link of that name must lie beside
                // the file.
                EXPECT_TRUE(package.holds(path.substr(0, path.rfind('/') + 1) + soname));
                // The shlibs file tells dpkg-shlibdeps which dependency a user of the library
                // needs; the triggers file has ldconfig run after installation.
                EXPECT_NE(package.strControlFiles.find(" shlibs "), std::string::npos);
                EXPECT_NE(package.strControlFiles.find(" triggers "), std::string::npos);
            }
        }
    }
    EXPECT_EQ(libraries, 2);
}

TEST(DebianPackagesTest, LintianReportsNoError)
{
    SKIP_WITHOUT_TOOLS();
    const BuiltPackages& built = BuiltPackages::get();
    std::vector<std::string> argv = {kLintian};
    for (const auto& [name, package] : built.all()) {
        argv.push_back(package.strFile);
    }
    // Run directly and not through outputOf(), which would throw on a bad exit code before the
    // report could be searched for error lines.
    ProcessOptions options;
    options.argv = argv;
    options.input = StandardInput::DevNull;
    Process lintian(std::move(options));
    const int code = lintian.exitCode(300s);
    const std::string report = lintian.out().text();
    // Tags that lintian rates as errors start with "E: "; its warnings start with "W: " and are
    // not counted here.
    EXPECT_EQ(lintian.out().count("^E: "), 0u) << report;
    EXPECT_EQ(code, 0) << report << lintian.err().text();
}

// What a user who has only the packages reads: the guides, the broker recipe
// and an example that builds as installed, with no source tree to refer to.
TEST(DebianPackagesTest, TheDocFoldersHoldTheGuidesTheRecipeAndTheExample)
{
    SKIP_WITHOUT_TOOLS();
    const BuiltPackages& built = BuiltPackages::get();
    const std::map<std::string, std::vector<std::string>> documents = {
        {kDev, {"README.Debian", "library.md", "limits.md", "NEWS.md", "examples/listen.cpp",
                "examples/requester.cpp", "examples/responder.cpp", "examples/CMakeLists.txt"}},
        {kDriverPackage, {"README.Debian", "output.md", "troubleshooting.md", "broker-recipe.md",
                          "limits.md", "NEWS.md"}}};
    for (const auto& [name, files] : documents) {
        SCOPED_TRACE(name);
        const Package& package = built.package(name);
        for (const std::string& file : files) {
            EXPECT_TRUE(package.holds("usr/share/doc/" + name + "/" + file)) << file;
        }
        const std::string root = built.folder("docs-" + name);
        outputOf({"/usr/bin/dpkg-deb", "--extract", package.strFile, root});
        const std::string copyright = readFile(root + "/usr/share/doc/" + name + "/copyright");
        EXPECT_NE(copyright.find("License: MIT"), std::string::npos) << copyright;
    }
    // The manual page names installed files, never a source tree's.
    const std::string root = built.folder("docs-" + kDriverPackage);
    const std::string manual =
        outputOf({"/bin/sh", "-c", "gzip -dc \"$0\"", root + "/usr/share/man/man1/kelmosquitto-driver.1.gz"});
    for (const char* sourcePath : {"docs/", ".local/", "scripts/"}) {
        EXPECT_EQ(manual.find(sourcePath), std::string::npos) << sourcePath;
    }
    EXPECT_NE(manual.find("/usr/share/doc/kelmosquitto\\-driver/output.md"), std::string::npos);
}

namespace {

// The names of the sources that an installed text may mention: the folders
// at the top of the tree and the one scripts/run keeps its broker in (named
// with a slash after them), the files at the top, and every file name with a
// dot in it (limits.md, tsan.supp).
struct SourceNames {
    std::set<std::string> tops;
    std::set<std::string> files;
};

SourceNames sourceNames()
{
    SourceNames names;
    names.tops.insert(".local");
    std::istringstream listing(outputOf({"/usr/bin/git", "-C", kSourceDir, "ls-files"}));
    for (std::string path; std::getline(listing, path);) {
        const std::size_t slash = path.find('/');
        const std::string file = path.substr(path.rfind('/') + 1);
        if (slash != std::string::npos) {
            names.tops.insert(path.substr(0, slash));
        }
        if (slash == std::string::npos || file.find('.') != std::string::npos) {
            names.files.insert(file);
        }
    }
    if (names.files.count("library.md") == 0) {
        throw std::runtime_error(std::string("git ls-files in ") + kSourceDir + " lists no docs/library.md");
    }
    return names;
}

// What in text names a file of the sources that no package installs: a
// relative path that starts with a top folder or file of the sources, or a
// file name of theirs, each counted as installed when a package holds a file
// or folder of its last name; and an absolute path into the packages' own
// folders, which a package must hold as it stands.
std::vector<std::string> missingFiles(const std::string& text, const SourceNames& sources,
                                      const std::map<std::string, Package>& packages)
{
    std::set<std::string> installedNames;
    std::set<std::string> installedPaths;
    for (const auto& [name, package] : packages) {
        for (std::string path : package.paths) {
            installedPaths.insert(path);
            if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
                path.erase(path.size() - 3);
                installedPaths.insert(path);
            }
            installedNames.insert(path.substr(path.rfind('/') + 1));
        }
    }
    std::vector<std::string> missing;
    static const std::regex token(R"([A-Za-z0-9_./+-]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
        std::string word = it->str();
        // A sentence's full stop is no part of a name; a folder's slash is.
        while (!word.empty() && word.back() == '.') {
            word.pop_back();
        }
        std::string trimmed = word;
        while (!trimmed.empty() && trimmed.back() == '/') {
            trimmed.pop_back();
        }
        if (trimmed.empty()) {
            continue;
        }
        const std::string last = trimmed.substr(trimmed.rfind('/') + 1);
        if (word[0] == '/') {
            bool ours = trimmed.rfind("/usr/include/kelmosquitto", 0) == 0;
            for (const auto& [name, package] : packages) {
                ours = ours || trimmed.rfind("/usr/share/doc/" + name, 0) == 0;
            }
            if (ours && installedPaths.count(trimmed.substr(1)) == 0) {
                missing.push_back(word);
            }
            continue;
        }
        const std::string first = word.substr(0, word.find('/'));
        const bool sourcePath = word.find('/') != std::string::npos && sources.tops.count(first) != 0;
        const bool sourceFile = word.find('/') == std::string::npos && sources.files.count(word) != 0;
        if ((sourcePath || sourceFile) && installedNames.count(last) == 0) {
            missing.push_back(word);
        }
    }
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    return missing;
}

}  // namespace

// A user who has only the packages has no source tree: what an installed
// header or document names of the project's files must be installed too.
// The sources' documents mark their passages about the sources, which the
// installed copies leave out.
TEST(DebianPackagesTest, InstalledHeadersAndDocumentsNameOnlyInstalledFiles)
{
    SKIP_WITHOUT_TOOLS();
    const BuiltPackages& built = BuiltPackages::get();
    const SourceNames sources = sourceNames();
    int texts = 0;
    for (const auto& [name, package] : built.all()) {
        const std::string root = built.folder("names-" + name);
        outputOf({"/usr/bin/dpkg-deb", "--extract", package.strFile, root});
        for (const std::string& path : package.paths) {
            const bool header = path.rfind("usr/include/", 0) == 0 && path.size() > 2 &&
                                path.compare(path.size() - 2, 2, ".h") == 0;
            const bool document = path.rfind("usr/share/doc/", 0) == 0 &&
                                  path != "usr/share/doc/" + name + "/copyright";
            const bool manual = path.rfind("usr/share/man/", 0) == 0;
            if (!header && !document && !manual) {
                continue;
            }
            const std::string file = root + "/" + path;
            if (access(file.c_str(), F_OK) != 0 || std::filesystem::is_directory(file) ||
                std::filesystem::is_symlink(file)) {
                continue;
            }
            const bool compressed = path.compare(path.size() - 3, 3, ".gz") == 0;
            const std::string text =
                compressed ? outputOf({"/bin/sh", "-c", "gzip -dc \"$0\"", file}) : readFile(file);
            ++texts;
            EXPECT_EQ(missingFiles(text, sources, built.all()), std::vector<std::string>{})
                << path << " names files that no package installs";
            EXPECT_EQ(text.find("sources only -->"), std::string::npos) << path;
        }
    }
    EXPECT_GE(texts, 20);

    // The check itself: it sees what the installed copies lack.
    const std::string sample =
        "See docs/benchmarks.md, tests/tsan.supp, scripts/run and .local/broker/; private-broker.md. "
        "Installed: docs/limits.md, library.md, examples/, /usr/share/doc/kelmosquitto-driver/output.md; "
        "not: /usr/share/doc/kelmosquitto-driver/benchmarks.md. Elsewhere: ~/.local, /etc/mosquitto.";
    EXPECT_EQ(missingFiles(sample, sources, built.all()),
              (std::vector<std::string>{".local/broker/", "/usr/share/doc/kelmosquitto-driver/benchmarks.md",
                                        "docs/benchmarks.md", "private-broker.md", "scripts/run",
                                        "tests/tsan.supp"}));

    // Every passage marked in the sources ends where its mark says.
    std::vector<std::string> documents = filesIn(std::string(kSourceDir) + "/docs", ".md");
    documents.push_back(std::string(kSourceDir) + "/NEWS.md");
    for (const std::string& document : documents) {
        std::istringstream lines(readFile(document));
        bool inside = false;
        for (std::string line; std::getline(lines, line);) {
            if (line == "<!-- sources only -->" || line == "<!-- end of sources only -->") {
                EXPECT_EQ(inside, line == "<!-- end of sources only -->") << document << ": " << line;
                inside = !inside;
            } else if (line.rfind("<!--", 0) == 0) {
                // A mark with a typo would leave its passage in.
                EXPECT_EQ(line.find("sources only"), std::string::npos) << document << ": " << line;
            }
        }
        EXPECT_FALSE(inside) << document << " ends inside a sources-only passage";
    }
}

// The installed headers, each on its own, with only the folder above
// kelmosquitto/ on the include path: they include one another in the
// current form; the old form needs the folder itself, which only the
// legacy pkg-config file adds.
TEST(DebianPackagesTest, TheHeadersCompileWithTheFolderAboveThemAlone)
{
    SKIP_WITHOUT_TOOLS();
    const BuiltPackages& built = BuiltPackages::get();
    const std::string root = built.folder("headers");
    outputOf({"/usr/bin/dpkg-deb", "--extract", built.package(kDev).strFile, root});
    const std::string include = root + "/usr/include";
    const std::vector<std::string> headers = filesIn(include + "/kelmosquitto", ".h");
    // filesIn() returns nothing for a missing folder, and the loop below would then pass without
    // compiling a single header.
    ASSERT_GE(headers.size(), 8u);
    for (const std::string& header : headers) {
        const std::string name = header.substr(header.rfind('/') + 1);
        SCOPED_TRACE(name);
        const std::string source = "#include <kelmosquitto/" + name + ">\nint main() {}\n";
        // Each header gets a translation unit of its own, so one that leans on an earlier include
        // fails. The source travels as $1 and the include folder as $0, which spares quoting, and
        // the pipeline's exit code is the compiler's. With -I and not -isystem, warnings inside
        // the headers count as well.
        EXPECT_NO_THROW(outputOf({"/bin/sh", "-c",
                                  "printf '%s' \"$1\" | c++ -std=c++17 -Wall -Wextra -Wpedantic "
                                  "-Werror -fsyntax-only -x c++ -I\"$0\" -",
                                  include, source}))
            << source;
    }
    // The old form is not on that path.
    EXPECT_THROW(outputOf({"/bin/sh", "-c",
                           "printf '#include <KelMosquitto.h>\\n' | c++ -std=c++17 -fsyntax-only "
                           "-x c++ -I\"$0\" -",
                           include}),
                 std::runtime_error);
}
