#include "sdk/streaming/write_turn.h"

#include <cstring>

namespace kestrel {

bool WriteTurn::next(FrameRingBuffer& ring, const std::string& label, Frame& f) {
    if (held_) {
        f.desc = held_desc_;
        f.data = held_->Data();
        f.len = static_cast<unsigned>(held_->Size());
        f.held = true;
        f.keep = held_;
        return true;
    }
    const unsigned char* frame = nullptr;
    int r = ring.PeekFrame(&frame, &f.len, &f.desc);
    if (r == FrameRingBuffer::kEmpty) {
        f.len = 0;
        return false;
    }
    if (r != FrameRingBuffer::kOk) {
        KS_LOGE("%s Read data failed", label.c_str());
        ring.CleanAllFrameData();
        f.len = kReadError;
        return false;
    }
    f.data = frame;
    return true;
}

void WriteTurn::hold(const Frame& f) {
    held_desc_ = f.desc;
    held_ = SharedPtr<SharedBytes>(new SharedBytes);
    held_->Resize(f.len);
    if (f.len > 0)
        memcpy(held_->Data(), f.data, f.len);
}

void WriteTurn::Drop() {
    held_ = SharedPtr<SharedBytes>();  // a connection may keep it on
}

}  // namespace kestrel
