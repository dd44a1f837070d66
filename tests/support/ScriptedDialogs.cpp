/*
 * Stands in for the shell's dialogs in tests: each call records what was asked and pops the next
 * scripted answer from its queue. Save and open dialogs share one queue through NextFile, while
 * text prompts and message boxes have their own. An empty file or text queue acts as a Cancel, and
 * a message box with no scripted answer takes the lowest button offered.
 */
#include "support/ScriptedDialogs.h"

namespace qordex::test {

std::optional<QString> ScriptedDialogs::NextFile(const QString& preset,
                                                 const QString& startFilter) {
    presets << preset;
    startFilters << startFilter;
    // Both an empty queue and a nullopt entry give Cancel; only the nullopt entry is consumed.
    if (fileAnswers.empty() || !fileAnswers.front()) {
        if (!fileAnswers.empty())
            fileAnswers.pop_front();
        return std::nullopt;
    }
    // The name is copied before pop_front destroys the front element.
    QString name = *fileAnswers.front();
    fileAnswers.pop_front();
    return name;
}

std::optional<QString> ScriptedDialogs::SaveFileName(QWidget*, const QString&,
                                                     const QString& preset, const QString&,
                                                     const QString&, const QString& startFilter) {
    return NextFile(preset, startFilter);
}

std::optional<QString> ScriptedDialogs::OpenFileName(QWidget*, const QString&,
                                                     const QString& preset, const QString&,
                                                     const QString& startFilter) {
    return NextFile(preset, startFilter);
}

std::optional<QString> ScriptedDialogs::InputText(QWidget*, const QString&, const QString& prompt,
                                                  const QString&) {
    prompts << prompt;
    if (textAnswers.empty() || !textAnswers.front()) {
        if (!textAnswers.empty())
            textAnswers.pop_front();
        return std::nullopt;
    }
    QString text = *textAnswers.front();
    textAnswers.pop_front();
    return text;
}

QMessageBox::StandardButton ScriptedDialogs::Message(QWidget*, QMessageBox::Icon,
                                                     const QString&, const QString& text,
                                                     QMessageBox::StandardButtons buttons) {
    messages << text;
    if (!messageAnswers.empty()) {
        auto answer = messageAnswers.front();
        messageAnswers.pop_front();
        return answer;
    }
    // With no scripted answer the lowest set bit of buttons wins; Ok (0x400) with Cancel
    // (0x400000) gives Ok.
    for (int bit = 0; bit < 32; ++bit)
        if (buttons & (1u << bit))
            return static_cast<QMessageBox::StandardButton>(1u << bit);
    // NoButton comes back only when buttons is empty.
    return QMessageBox::NoButton;
}

} // namespace qordex::test
