#pragma once
// Finding a window's controls by their object names in window tests, and
// reading their captions as a person reads them.

#include "shell/Keyboard.h"

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>
#include <type_traits>

namespace qordex::test {

// The child of `form` named `name`; a missing one fails the test and gives null.
template<class T> T* Find(QWidget* form, const char* name) {
    T* w = form->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// The text a control shows: a button's or label's caption without the
// marker of its mnemonic ("&Start" reads "Start"), any other text as it is.
template<class T> QString Caption(const T* w) {
    if constexpr (std::is_base_of_v<QAbstractButton, T> || std::is_base_of_v<QLabel, T>)
        return shell::PlainCaption(w->text());
    else
        return w->text();
}

} // namespace qordex::test
