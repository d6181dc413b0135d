// Message boxes of programs without a window system: each text goes to a
// sink, standard error by default ("<title>: <text>"); tests install a
// recording sink. The answer is always OK.
#pragma once
#include <functional>
#include <string>

#include "platform/com/com.h"

constexpr int IDOK = 1;
constexpr UINT MB_OK = 0x0;

using MessageBoxSink = std::function<void(const std::string& text, const std::string& title)>;

int MessageBox(HWND owner, const char* text, const char* title, UINT type);
// Replaces the sink (an empty function: standard error) and returns the previous.
MessageBoxSink set_message_box_sink(MessageBoxSink sink);
