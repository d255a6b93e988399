#pragma once

namespace testsupport {

// Programs the tests run, found when the build was configured.
extern const char* const kMosquitto;
extern const char* const kMosquittoPub;
extern const char* const kMosquittoSub;
extern const char* const kMosquittoPasswd;
extern const char* const kDriver;
// mosquitto's dynamic-security plugin, shipped with the broker.
extern const char* const kDynamicSecurityPlugin;
extern const char* const kSourceDir;
// nft of nftables, or empty when the build found none.
extern const char* const kNft;
// tc of iproute2, or empty when the build found none.
extern const char* const kTc;

// The build tools of this build, for tests that build against an installation.
extern const char* const kCMake;
extern const char* const kCMakeGenerator;
extern const char* const kCxxCompiler;
extern const char* const kPkgConfig;

}  // namespace testsupport
