// Stand-ins for the Win32 profile calls over INI files on the machine's drives, with the rules
// Windows keeps for them:
//   - a section starts at a line whose first non-blank character is '[' and runs to the next;
//     its name is the text up to ']' (or the line's end), blanks trimmed;
//   - within a section, only '=' splits a line: the key is the text before the first '=', the
//     value the text after it, both trimmed of blanks (a ':' or '\' is part of a key);
//   - section names and keys are compared without regard to case (ASCII letters fold);
//   - every other line (comments, lines without '=', blank lines) is kept as it is when the
//     file is written again; a write changes only the line of its key;
//   - written files end their lines with CR LF;
//   - the parse of each file is kept and used again until the file changes on the host.
// A file larger than kMaxProfileFileSize reads as empty and takes no write.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr size_t kMaxProfileFileSize = 16 << 20;

// A parsed profile file: its lines as they were, each with what it means.
struct ProfileLine {
  enum class Kind { Other, Section, Entry };
  Kind kind = Kind::Other;
  std::string text;    // the line without its end
  std::string name;    // Section: the section's name; Entry: the key
  std::string value;   // Entry: the value
};
struct ProfileText {
  std::vector<ProfileLine> lines;
};

// Parses INI text (LF, CR LF or lone CR line ends).  Never fails.
ProfileText ParseProfileText(std::string_view text);
// The text of the lines, each ended by CR LF.
std::string ProfileTextOf(const ProfileText& profile);
// The index of the line of a section (by name), or -1.
long FindProfileSection(const ProfileText& profile, std::string_view section);
// Sets (value non-null) or deletes (value null) a key; a null key deletes the whole section.
// Returns whether anything changed.
bool SetProfileString(ProfileText& profile, std::string_view section, const char* key,
                      const char* value);

// The Win32 calls.  Buffers receive zero-terminated strings; the lists of names and of a
// section's lines are zero-separated and end with a second zero.  Results are the number of
// characters copied without the last zero; a list cut for want of room gives size - 2, a
// string cut gives size - 1.
uint32_t GetPrivateProfileSectionNamesA(char* buffer, uint32_t size, const char* fileName);
// The lines of a section that hold a key or other text (not blank lines or comments), trimmed.
uint32_t GetPrivateProfileSectionA(const char* section, char* buffer, uint32_t size,
                                   const char* fileName);
// A value; null section gives the section names, null key the section's keys (as lists).
// A value in matching quotes loses them.
uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                  const char* defaultValue, char* buffer, uint32_t size,
                                  const char* fileName);
// Writes a value (null value deletes the key; null key deletes the section).  The file is
// created when missing.  False with a last error when it cannot be written.
bool WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                                const char* fileName);

// Forgets every kept parse (for tests that change files behind the layer's back within the
// same second).
void ForgetProfileCache();

}  // namespace platform
