// Texts: the program's lines on standard error, a trouble told once, and trimming a setting.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace sys {

/// Writes "pemla: <text>" and a newline to standard error.
inline void Say(std::string_view text) {
    std::fprintf(stderr, "pemla: %.*s\n", static_cast<int>(text.size()), text.data());
}

/// The text without the blanks (by default spaces and tabs) at its ends.
inline std::string_view Trim(std::string_view text, std::string_view blanks = " \t") {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

/// A trouble told once however often it recurs: Tell passes a text on only when it differs
/// from the one told last, to the sink, else to standard error (Say).
class TToldOnce {
public:
    using TSink = std::function<void(const std::string& text)>;

    /// Tells text unless it was the last one told; true when it was told now. An empty
    /// text is passed on like any other (a sink may take it as "all is well again"), but
    /// never said on standard error.
    bool Tell(const std::string& text, const TSink& sink = {}) {
        if (text == told_) return false;
        told_ = text;
        if (sink)
            sink(told_);
        else if (!told_.empty())
            Say(told_);
        return true;
    }
    /// Forgets what was told: the next trouble is told even when it is the same again.
    void Forget() noexcept { told_.clear(); }
    /// The text told last; empty when none, or forgotten.
    const std::string& Told() const noexcept { return told_; }

private:
    std::string told_;
};

} // namespace sys
