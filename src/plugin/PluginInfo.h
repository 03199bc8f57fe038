#pragma once

// The plug-in's identity, shared by the exported record and the version resource.
#define VELSTRAND_NAME "Velstrand"
#define VELSTRAND_AUTHOR "The Velstrand developers"
#define VELSTRAND_VERSION_MAJOR 4
#define VELSTRAND_VERSION_MINOR 1
#define VELSTRAND_VERSION_PATCH 0
#define VELSTRAND_VERSION_BUILD 0
#define VELSTRAND_VERSION_TEXT "4.1.0.0"

// The build's date and commit (BuildInfo.h, written at build time) are strings of
// the version resource alone, under these keys: there another copy of the plug-in
// can read them from the loaded module.
#define VELSTRAND_BUILD_DATE_KEY "BuildDate"
#define VELSTRAND_BUILD_COMMIT_KEY "SourceCommit"
