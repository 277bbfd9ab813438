// Layout and jump re-targeting: the native position of every step of one
// translation, with every jump short where it reaches.
#pragma once

#include "native/x87/translation.h"

namespace quorix {

// Fills in T.Placed's offsets and sizes, after the forms are chosen. The
// sizes come from a counting run of the emitter that writes the bytes
// afterwards.
void LayOut(TTranslation& T);

}  // namespace quorix
