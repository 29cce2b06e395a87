#pragma once
// Names of parameterised cases, in words. Passed to INSTANTIATE_TEST_SUITE_P,
// CaseName() names each case by its record's text (a member `name`, `label`
// or `what`), or by the value itself when that is text. ctest shows these
// names; a record that carries no such text gets a generator of its own,
// built on case_words() for prose and case_spelled() for data such as paths.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

// Text as a case name gtest takes: letters and digits kept, every other run
// of characters one '_', none at either end, at most `max` characters.
inline std::string case_words(std::string_view text, size_t max = 64) {
    std::string out;
    bool gap = false;
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) {
            if (gap && !out.empty()) out += '_';
            gap = false;
            if (out.size() >= max) break;
            out += static_cast<char>(c);
        } else {
            gap = true;
        }
    }
    return out.empty() ? "none" : out;
}

// Data as a case name: letters and digits as they are, every other character
// by its name (C:\*.* is C_colon_backslash_star_dot_star, three blanks are
// space_x3, 200 n are n_x200); a text too long for `max` characters ends in its length, so
// long texts stay apart.
inline std::string case_spelled(std::string_view text, size_t max = 72) {
    static const char* const names[128] = {
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "tab", "lf",
        nullptr, nullptr, "cr", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, "esc", nullptr, nullptr, nullptr, nullptr, "space",
        "bang", "quote", "hash", "dollar", "percent", "amp", "apos", "lparen", "rparen", "star", "plus",
        "comma", "dash", "dot", "slash", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, "colon", "semicolon", "lt", "eq", "gt", "query", "at"};
    static const char* const high[] = {"lbracket", "backslash", "rbracket", "caret", "underscore", "backtick"};
    static const char* const top[] = {"lbrace", "bar", "rbrace", "tilde", "del"};
    std::string out, word;
    size_t room = max > 14 ? max - 14 : max;
    bool cut = false;
    auto put = [&](const std::string& w) {
        if (cut) return;
        if (out.size() + 1 + w.size() > room) {
            cut = true;
            return;
        }
        if (!out.empty()) out += '_';
        out += w;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t run = 1;   // a run of one character is named once, with its length
        while (i + run < text.size() && text[i + run] == text[i]) ++run;
        if (c < 0x80 && std::isalnum(c) && run < 4) {
            word += static_cast<char>(c);
            continue;
        }
        if (!word.empty()) put(word), word.clear();
        const char* n = nullptr;
        if (c < 65) n = names[c];
        else if (c >= 91 && c <= 96) n = high[c - 91];
        else if (c >= 123 && c <= 127) n = top[c - 123];
        char hex[8];
        std::snprintf(hex, sizeof hex, "x%02X", c);
        if (c < 0x80 && std::isalnum(c)) hex[0] = static_cast<char>(c), hex[1] = '\0';
        i += run - 1;
        put(std::string(n ? n : hex) + (run > 1 ? "_x" + std::to_string(run) : ""));
    }
    if (!word.empty()) put(word);
    if (cut) out += "_etc_" + std::to_string(text.size()) + "_bytes";
    return out.empty() ? "empty" : out;
}

// Text shown in quotes with its control and non-ASCII bytes as \xNN, for a
// PrintTo that must not put raw bytes on a terminal; a long text is cut,
// with its length said.
inline std::string case_quoted(std::string_view text, size_t max = 60) {
    std::string out = "\"";
    for (unsigned char c : text.substr(0, max)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    out += '"';
    if (text.size() > max) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// A number as a case name's word: 5, minus3.
inline std::string case_number(long long v) { return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v); }

struct CaseName {
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        const P& p = info.param;
        if constexpr (requires { std::string_view(p.name); }) return case_words(p.name);
        else if constexpr (requires { std::string_view(p.label); }) return case_words(p.label);
        else if constexpr (requires { std::string_view(p.what); }) return case_words(p.what);
        else if constexpr (std::is_convertible_v<const P&, std::string_view>) return case_words(p);
        else static_assert(sizeof(P) == 0, "the case record has no text to name it by: write a generator");
    }
};

// Names each case by what its PrintTo shows, in words (or spelled out), after
// a prefix: for records whose printed form already says what they mean, and
// for numbers (Bytes_1024, Irq_minus1).
struct CaseByPrint {
    const char* prefix = "";
    bool spelled = false;
    template <class P>
    std::string operator()(const ::testing::TestParamInfo<P>& info) const {
        std::string name;
        if constexpr (std::is_integral_v<P>) {
            name = case_number(static_cast<long long>(info.param));
        } else {
            std::string text = ::testing::PrintToString(info.param);
            name = spelled ? case_spelled(text) : case_words(text);
        }
        return *prefix ? std::string(prefix) + "_" + name : name;
    }
};
