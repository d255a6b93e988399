#include "StopLines.h"

#include <gtest/gtest.h>

namespace testsupport {

StopLines stopLines(const LineLog& out, std::size_t from)
{
    StopLines lines;
    const std::vector<std::string> texts = out.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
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

void expectTheLoopLeftAfterTheStop(const std::vector<std::string>& loop)
{
    ASSERT_EQ(loop.size(), 2u);
    EXPECT_EQ(loop[0].rfind("[Mosquitto] routine,pHandle=(nil),loopForever 2 nRet=", 0), 0u)
        << loop[0];
    EXPECT_NE(loop[0].find(",m_bRun=0,"), std::string::npos) << loop[0];
    EXPECT_EQ(loop[1], "[Mosquitto] routine,pHandle=(nil),end");
}

}  // namespace testsupport
