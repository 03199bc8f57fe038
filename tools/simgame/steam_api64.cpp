// A stand-in for the Steam client library: its presence in the process marks
// the game's Steam build.
extern "C" __declspec(dllexport) bool SteamAPI_Init() { return true; }
