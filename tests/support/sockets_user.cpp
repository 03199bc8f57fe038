// A DLL that imports the sockets library, which neither the game's process nor
// a test program loads otherwise: loading it loads that library too, unless it
// is in already. The tests of the host's --time-dll-load use it.

#include <winsock2.h>

extern "C" __declspec(dllexport) int sockets_user_last_error() { return ::WSAGetLastError(); }
