#pragma once

namespace testsupport {

// Programs the tests run, found when the build was configured.
extern const char* const kMosquitto;
extern const char* const kMosquittoPub;
extern const char* const kMosquittoSub;
extern const char* const kMosquittoPasswd;
extern const char* const kDriver;
extern const char* const kSourceDir;

}  // namespace testsupport
