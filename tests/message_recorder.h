// Records every message box instead of showing it, and answers with a fixed
// button; the previous handler returns when the recorder goes.
#pragma once

#include <string>
#include <vector>

#include "platform/dialogs.h"

struct RecordedMessage {
  std::string Text;
  TMsgDlgType Type;
  TMsgDlgButtons Buttons;
};

class MessageRecorder {
 public:
  explicit MessageRecorder(int Answer = mrOk) {
    Previous_ = SetMessageHandler(
        [this, Answer](const std::string& Text, TMsgDlgType Type, TMsgDlgButtons Buttons) {
          Messages.push_back({Text, Type, Buttons});
          return Answer;
        });
  }
  ~MessageRecorder() { SetMessageHandler(Previous_); }
  MessageRecorder(const MessageRecorder&) = delete;
  MessageRecorder& operator=(const MessageRecorder&) = delete;

  std::vector<RecordedMessage> Messages;

 private:
  TMessageHandler Previous_;
};
