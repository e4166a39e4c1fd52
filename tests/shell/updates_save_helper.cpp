// Saves two preferences records to one file in turn, without end, so that a test can kill it at
// any moment of a save.
//
//     updates_save_helper <file> <channel 1> <install id 1> <channel 2> <install id 2>
//
// Writes one line "saved" to standard output after the first record is saved, then alternates
// between the second and the first until it is killed. Wrong arguments end it with status 2.

#include "shell/updates.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: updates_save_helper <file> <channel> <id> <channel> <id>\n", stderr);
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const quorin_shell::updates::Prefs records[] = {{argv[2], argv[3]}, {argv[4], argv[5]}};
    quorin_shell::updates::save(records[0], file);
    std::fputs("saved\n", stdout);
    std::fflush(stdout);
    for (unsigned long round = 1;; ++round)
        quorin_shell::updates::save(records[round % 2], file);
}
