/*
 * Checks the printed trace of a client's stop. stopLines sorts the lines into owner and loop
 * groups by the words they contain, and the two expect functions compare those groups with the
 * fixed wording. Changing a traced message therefore means changing the text here.
 */
#include "StopLines.h"

#include <gtest/gtest.h>

namespace testsupport {

StopLines stopLines(const LineLog& out, std::size_t from)
{
    StopLines lines;
    const std::vector<std::string> texts = out.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
        // Tested first, so a library log line that happens to contain "routine," or "exitThread,"
        // is not sorted into a group.
        if (texts[i].find("onLog,") != std::string::npos) {
            continue;
        }
        if (texts[i].find("exitThread,") != std::string::npos) {
            lines.owner.push_back(texts[i]);
        } else if (texts[i].find("routine,") != std::string::npos) {
            lines.loop.push_back(texts[i]);
        }
    }
    return lines;
}

void expectTheLoopLeftAfterTheStop(const LineLog& out, std::size_t from)
{
    const std::vector<std::string> loop = stopLines(out, from).loop;
    // ASSERT leaves the function on failure, which protects the indexing below.
    ASSERT_EQ(loop.size(), 2u);
    EXPECT_EQ(loop[0].rfind("[Mosquitto] routine,pHandle=(nil),loopForever 2 nRet=", 0), 0u)
        << loop[0];
    EXPECT_NE(loop[0].find(",m_bRun=0,"), std::string::npos) << loop[0];
    EXPECT_EQ(loop[1], "[Mosquitto] routine,pHandle=(nil),end");
    const std::vector<std::string> texts = out.texts();
    std::size_t i = from;
    // Goes back to the unsorted lines, because the neighbour of the loop's return matters here,
    // whichever thread printed it.
    while (i < texts.size() && texts[i] != loop[0]) {
        ++i;
    }
    ASSERT_LT(i + 1, texts.size());
    EXPECT_EQ(texts[i + 1].rfind("[Mosquitto] onDisconnect,", 0), 0u) << texts[i + 1];
}

void expectWatchdogPasses(const std::vector<std::string>& owner, std::size_t first)
{
    for (std::size_t i = first; i + 1 < owner.size(); ++i) {
        EXPECT_EQ(owner[i].rfind("[Mosquitto] exitThread,disconnect,pHandle=(nil),nWait=", 0), 0u)
            << owner[i];
    }
}

}  // namespace testsupport
