#pragma once
// "batconfig.cfg" and "batconfig.xcfg" in the program folder are one durable unit: a change of
// alarm levels writes both through one plat::FileSetWrite, whose record ".batconfig.set" stands
// beside them while the change is under way. Every start (the controller's construction, before
// anything reads them) finishes what a stop left: a change cut short is undone, both files back as
// they were, and what writes of them left beside them is removed, each said in the log and to the
// operator.
//
// Threads: RecoverConfigFiles runs once, on the thread that starts the program, before any other
// thread uses the files.

#include <filesystem>
#include <stdexcept>
#include <vector>

// A change cut short whose files cannot be put back: the start cannot go on with them.
class EConfigFiles : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The record of a change of the two files under way.
std::filesystem::path ConfigSetRecord(const std::filesystem::path& aFolder);
// The two files: "batconfig.cfg" and the per-string settings file (found without regard to case).
std::vector<std::filesystem::path> ConfigSetFiles(const std::filesystem::path& aFolder);
// See above. A record that cannot be read is moved aside and said (an error line); the files then
// stay as they are. EConfigFiles when the files of a change cut short cannot be put back (the
// record stays for the next start).
void RecoverConfigFiles(const std::filesystem::path& aFolder);
