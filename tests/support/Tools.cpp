/*
 * Turns the build's KELMOSQUITTO_TEST_ macros into linkable constants, so only this source needs
 * those definitions. Including the header matters: namespace-scope const pointers have internal
 * linkage unless an extern declaration comes first.
 */
#include "Tools.h"

namespace testsupport {

const char* const kMosquitto = KELMOSQUITTO_TEST_MOSQUITTO;
const char* const kMosquittoPub = KELMOSQUITTO_TEST_MOSQUITTO_PUB;
const char* const kMosquittoSub = KELMOSQUITTO_TEST_MOSQUITTO_SUB;
const char* const kMosquittoPasswd = KELMOSQUITTO_TEST_MOSQUITTO_PASSWD;
const char* const kDriver = KELMOSQUITTO_TEST_DRIVER;
const char* const kDynamicSecurityPlugin = KELMOSQUITTO_TEST_DYNAMIC_SECURITY;
const char* const kSourceDir = KELMOSQUITTO_TEST_SOURCE_DIR;
// A tool that was not found still needs its macro defined, or this fails to compile.
const char* const kNft = KELMOSQUITTO_TEST_NFT;
const char* const kTc = KELMOSQUITTO_TEST_TC;
const char* const kCMake = KELMOSQUITTO_TEST_CMAKE;
const char* const kCMakeGenerator = KELMOSQUITTO_TEST_CMAKE_GENERATOR;
const char* const kCxxCompiler = KELMOSQUITTO_TEST_CXX_COMPILER;
const char* const kPkgConfig = KELMOSQUITTO_TEST_PKG_CONFIG;

}  // namespace testsupport
