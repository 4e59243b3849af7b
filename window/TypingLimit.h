// A limit on what the user types into an edit, which leaves what the program writes alone.
#pragma once

#include <QValidator>

namespace Window {

/// Limits what the user types into an edit to a number of characters. Unlike
/// QLineEdit's maxLength it leaves alone what the program writes with setText:
/// a stored B constant or a temperature of five characters shows whole.
class TTypingLimit final : public QValidator {
public:
    TTypingLimit(int limit, QObject* parent) : QValidator(parent), limit_(limit) {}
    State validate(QString& input, int&) const override {
        return input.size() <= limit_ ? Acceptable : Invalid;
    }

private:
    int limit_;
};

} // namespace Window
