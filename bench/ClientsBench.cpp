/*
 * Runs one contender process after another, for each client count and each kind of loop, and
 * prints the figures as a Markdown table. A contender writes a line of name=value fields to its
 * standard error; the fields are read out by name and formatted into a row. Rows are held back
 * until every run is done, so a failing run ends the section before any of its table is printed.
 */
#include "ClientsBench.h"

#include "Process.h"
#include "Report.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

namespace {

using namespace std::chrono_literals;

// name is the value passed to --kind and appears in progress and error messages; label is only the
// table's text.
struct Kind {
    const char* name;
    const char* label;
};

// Takes the first "name=" in the text; strtod stops at the first character that is not part of the
// number, so later fields do no harm. A missing field gives 0, the same as a reported zero.
double field(const std::string& result, const std::string& name)
{
    const std::size_t at = result.find(name + "=");
    return at == std::string::npos ? 0.0
                                   : std::strtod(result.c_str() + at + name.size() + 1, nullptr);
}

std::string runContender(const Setup& setup, const char* kind, long clients)
{
    testsupport::ProcessOptions options;
    options.argv = {setup.program("kelmosquitto-bench-clients"), "--kind", kind, "--clients",
                    std::to_string(clients), "--port", std::to_string(setup.plainPort),
                    "--idle-seconds", std::to_string(setup.clientsIdleSeconds),
                    "--publish-seconds", std::to_string(setup.clientsPublishSeconds)};
    options.input = testsupport::StandardInput::DevNull;
    testsupport::Process contender(options);
    // The limit covers connecting and both phases, so the idle and publish seconds together must
    // stay well below 300.
    if (contender.exitCode(300s) != 0) {
        fail(std::string("the clients contender ") + kind + " failed: " + contender.err().text());
    }
    const std::string text = contender.err().text();
    const std::size_t at = text.find("result ");
    if (at == std::string::npos) {
        fail(std::string("the clients contender ") + kind + " reported nothing: " + text);
    }
    // 7 is the length of "result ", so the returned text starts at the first field.
    return text.substr(at + 7);
}

}  // namespace

void benchClients(const Setup& setup)
{
    std::vector<Kind> kinds = {{"group", "`LoopGroup`, 4 threads"},
                               {"draining", "`DrainingLoop`, a thread each"},
                               {"raw", "raw libmosquitto, `mosquitto_loop_start`"}};
    // A plain if, not #if: the macro must be defined in every build, as 0 without Paho.
    if (KELMOSQUITTO_BENCH_HAVE_PAHO) {
        kinds.push_back({"paho", "Paho C++ 1.2 `async_client`"});
    }
    const std::string loadBefore = loadAverage();
    std::vector<std::string> rows;
    for (const long clients : setup.clientCounts) {
        for (const Kind& kind : kinds) {
            std::fprintf(stderr, "clients: %ld on %s ...\n", clients, kind.name);
            const std::string result = runContender(setup, kind.name, clients);
            const double sent = field(result, "sent");
            const double acked = field(result, "acked");
            char row[512];
            // The last column is acked as a share of sent: 1980 of 2000 gives "99 %"; with nothing
            // sent it shows 0 instead of dividing by zero.
            std::snprintf(row, sizeof row,
                          "| %ld | %s | %.0f | %.0f | %.1f | %.3f | %.1f | %.0f %% |", clients,
                          kind.label, field(result, "working"), field(result, "threads"),
                          field(result, "rssKiB"), field(result, "idleUs"),
                          field(result, "messageUs"), sent > 0 ? 100.0 * acked / sent : 0.0);
            rows.push_back(row);
        }
    }
    std::printf("\n### 12. Many clients in one process\n\n");
    std::printf("Plain listener, one broker; each contender a process of its own, one after "
                "the other: all clients connect (keep-alive 60 s), then %ld s idle, then %ld s "
                "in which each working client publishes 10 QoS 1 messages of 64 bytes a second "
                "(one thread publishes for all). Load average before: %s, now: %s.\n\n",
                setup.clientsIdleSeconds, setup.clientsPublishSeconds, loadBefore.c_str(),
                loadAverage().c_str());
    std::printf("| clients | loop | working | threads | RSS KiB/client | idle CPU us per "
                "client-second | CPU us per message | acknowledged |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const std::string& row : rows) {
        std::printf("%s\n", row.c_str());
    }
}

}  // namespace bench
