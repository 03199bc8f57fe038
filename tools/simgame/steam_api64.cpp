// A stand-in for the Steam client library: its presence in the process marks
// the game's Steam build.
extern "C" __declspec(dllexport) bool SteamAPI_Init() { return true; }

namespace {
[[gnu::noinline]] void pump(volatile int* callbacks) { *callbacks = *callbacks + 1; }
}  // namespace

// A function of the client's own, long enough to hold a plug-in's patch, with its
// function-table entry: where an address library that strays outside the game
// may lead.
extern "C" __declspec(dllexport) int SteamAPI_RunCallbacks() {
  volatile int callbacks = 0;
  pump(&callbacks);
  pump(&callbacks);
  pump(&callbacks);
  pump(&callbacks);
  pump(&callbacks);
  pump(&callbacks);
  return callbacks;
}
