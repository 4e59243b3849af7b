// Internal to channels/: private-profile ("INI") text, and reading and replacing the settings file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The layer under JoyInit's LoadSettings and SaveSettings. Only channels/ and
// its tests use it; the rest of the program goes through JoyInit.h.
namespace JoyInit::detail {

/// Longest value a read returns; longer values are cut to this many bytes.
inline constexpr std::size_t MaxValueLength = 1023;

/// The text of one settings file held in memory. Section and key names match
/// without regard to ASCII letter case; the first of duplicate sections or
/// keys wins. Any bytes are accepted: CRLF or LF line ends, a UTF-8 byte-order
/// mark, NULs, lines of any length, keys before the first section (ignored).
class TIniText {
public:
    TIniText() = default;
    explicit TIniText(std::string text) : text_(std::move(text)) {}

    /// The value of key in section, trimmed of surrounding blanks and cut to
    /// longest bytes, or fallback when the section or key is missing.
    std::string Read(std::string_view section, std::string_view key, std::string_view fallback,
                     std::size_t longest = MaxValueLength) const;

    /// Sets key in section to value, adding the section or key where missing
    /// (a new key goes after the section's last key). Every other line is
    /// kept byte for byte. Line breaks in value are replaced by spaces.
    void Write(std::string_view section, std::string_view key, std::string_view value);

    /// Removes the line of key in section, line break and all, where there is
    /// one (the first, as Read finds it). Every other line is kept.
    void Erase(std::string_view section, std::string_view key);

    /// Whether section holds key.
    bool Has(std::string_view section, std::string_view key) const;

    const std::string& Text() const noexcept { return text_; }

private:
    std::string text_;
};

/// Largest settings file read; a larger one is refused.
inline constexpr std::size_t MaxFileSize = std::size_t{16} << 20;

/// The whole contents of a file; empty when the file does not exist. Never
/// blocks in open (a named pipe is refused) and never reads more than
/// MaxFileSize. Throws std::system_error when it exists but cannot be read, is
/// no regular file (a link to one is followed) or is larger than MaxFileSize:
/// code() is the errno of the failed call (generic category; EINVAL, EISDIR or
/// EFBIG for the refusals), what() "cannot <action> <path>: <reason>".
std::string ReadWholeFile(const std::string& path);

/// Like ReadWholeFile, but a file that cannot be read gives nothing.
std::optional<std::string> TryReadWholeFile(const std::string& path);

/// Replaces the file at path with contents in one step: writes a new
/// temporary file "<file>.XXXXXX.tmp" beside it (the X random, so that two
/// saves never share one), flushes it to disk and renames it over the file,
/// so the file holds the old or the new contents whatever happens. A
/// symbolic link at path stays a link: the file it leads to is replaced.
/// Keeps the old file's permission bits, and its owner and group where the
/// process may; refuses a file that cannot be opened for writing (one made
/// read-only). Where the folder does not let the temporary file be made but
/// the file is writable, rewrites the file in place instead (one write, cut
/// to length, flushed); that is not proof against a crash halfway. Throws
/// std::system_error as ReadWholeFile does, naming the failed action and the
/// file it was done to; the old file is then untouched.
void ReplaceFile(const std::string& path, std::string_view contents);

/// Removes the temporary files that saves of the file at path (links
/// followed, as ReplaceFile follows them) left beside it when they were
/// killed halfway: regular files named "<file>.XXXXXX.tmp", X a letter or a
/// digit. Nothing else is touched; what cannot be removed stays. Only for a
/// process that no other save of that file can run beside.
void RemoveLeftoverTemporaries(const std::string& path);

} // namespace JoyInit::detail
