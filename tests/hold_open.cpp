// hold_open: a Windows program that holds a file open, as the engine or an
// editor does, for the tests of files in use (windows_compare.cpp).
//
//     hold_open.exe FILE read|none
//
// Opens FILE for reading, sharing it for reading with others ("read") or
// not at all ("none"), prints "held" and a line feed, and keeps it open
// until its standard input ends.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    DWORD share = std::strcmp(argv[2], "read") == 0 ? FILE_SHARE_READ : 0;
    HANDLE h = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    CloseHandle(h);
    return 0;
}
