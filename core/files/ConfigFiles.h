#pragma once
// "batconfig.cfg" and "batconfig.xcfg" in the program folder are one durable unit: a change of
// alarm levels writes both through one plat::FileSetWrite, whose record ".batconfig.set" stands
// beside them while the change is under way. Every start (the controller's construction, before
// anything reads them) finishes what a stop left: a change cut short is undone, both files back as
// they were, and what writes of them left beside them is removed, each said in the log and to the
// operator. While the program runs, a change whose putting back failed leaves its record too (one
// file may stand moved aside): every read and every write of either file settles the set first
// (SettleConfigFiles), and none goes on while the files cannot be put back.
//
// Threads: RecoverConfigFiles runs once, on the thread that starts the program, before any other
// thread uses the files. SettleConfigFiles runs on any thread (the file set's own lock serialises
// it with a change's write); it takes no lock of the model, the grid or the settings file.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/OperatorText.h"

// A change cut short whose files cannot be put back: neither file can be read or written.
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
// A change left half written in aFolder put back, said as the start says it; nothing when no record
// stands. EConfigFiles (logged) when it still cannot be put back.
void SettleConfigFiles(const std::filesystem::path& aFolder);
// SettleConfigFiles for the program folder when aFile is one of its two files (by name, without
// regard to case); nothing for any other file, also one of that name in another folder.
void SettleConfigFilesFor(const std::filesystem::path& aFile);

// What a change of the pair is, for its record (plat::FileSetWrite::Describe): what it changes (the
// alarm levels of the system, a battery, a string or a cell, named by aNames from the battery down;
// or the loading of the file aNames[0] as the default configuration), when, and who asked for it as
// the log names them: the remote user of the calling thread's lines, else the operator at the
// window (the main thread) or a request without a user name.
enum class TConfigChangeKind { SystemLevels, BatteryLevels, StringLevels, CellLevels, Load };
std::string DescribeConfigChange(TConfigChangeKind aKind, const std::vector<std::string>& aNames);
// The words of a record's description, for the line that says the change was put back.
TOperatorText ConfigChangeText(const std::string& aAbout);
