#pragma once
// Bounded text helpers. None of them writes past the size it is given, and
// every one that writes leaves the destination terminated when size > 0.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Formatting
int32_t qeFormatString(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4))); // length written; -1 on null/zero size, failure or truncation
int32_t qeFormatStringV(char* buffer, size_t size, const char* format, va_list args);                             // qeFormatString over a va_list

// Copying
size_t qeStrCopy(char* dst, const char* src, size_t size);          // at most size - 1 chars, terminated; returns strlen(src) (truncated when >= size)
size_t qeStrAppend(char* dst, const char* src, size_t size);        // appends within size; returns the length the whole result would have
size_t qeStrCopyTrimmed(char* dst, size_t size, const char* src);   // copies src without leading/trailing white space; returns the trimmed length

// Scanning and comparing
char*   qeStrTokenize(char* text, const char* delim, char** lasts); // re-entrant tokenizer; null text continues from *lasts; never yields empty tokens
int32_t qeStrCaseCompare(const char* a, const char* b);            // ASCII case-insensitive: < 0, 0 or > 0

// Error texts
void qeStrError(char* dst, size_t size, int error_number);         // the runtime's text for an errno value; errno is preserved
