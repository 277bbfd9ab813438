// Records every message box instead of showing it, and answers with a fixed
// button; the previous handler returns when the recorder goes.
#pragma once

#include <string>
#include <vector>

#include "platform/dialogs.h"

struct RecordedMessage {
  std::string Text;
  quorix::TMsgDlgType Type;
  quorix::TMsgDlgButtons Buttons;
};

class MessageRecorder {
 public:
  explicit MessageRecorder(int Answer = quorix::mrOk) {
    Previous_ = quorix::SetMessageHandler(
        [this, Answer](const std::string& Text, quorix::TMsgDlgType Type, quorix::TMsgDlgButtons Buttons) {
          Messages.push_back({Text, Type, Buttons});
          return Answer;
        });
  }
  ~MessageRecorder() { quorix::SetMessageHandler(Previous_); }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  std::vector<RecordedMessage> Messages;

 private:
  quorix::TMessageHandler Previous_;
};
