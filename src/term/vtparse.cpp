#include "term/vtparse.hpp"

#include <algorithm>

namespace kiv::vtparse {

void Parser::param_byte(uint8_t b) {
  param_open_ = true;
  if (b >= '0' && b <= '9') {
    const uint32_t v = param_value_ * 10u + (b - '0');
    param_value_ = static_cast<uint16_t>(std::min<uint32_t>(v, kMaxParamValue));
    return;
  }
  // ':' ends a sub-parameter, ';' a whole parameter; either way one more
  // (possibly empty) value follows.
  if (!params_.push_sub(param_value_)) overflow_ = true;
  if (b == ';') params_.close_param();
  param_value_ = 0;
}

void Parser::finish_params() {
  if (!param_open_) return;
  if (!params_.push_sub(param_value_)) overflow_ = true;
  params_.close_param();
  param_open_ = false;
  param_value_ = 0;
}

void Parser::collect(uint8_t b) {
  if (n_intermediates_ == kMaxIntermediates) {
    overflow_ = true;
    return;
  }
  intermediates_[n_intermediates_++] = b;
}

void Parser::clear() {
  params_.clear();
  param_value_ = 0;
  param_open_ = false;
  n_intermediates_ = 0;
  overflow_ = false;
}

void Parser::osc_start() {
  osc_.clear();  // keeps the capacity for the next string
  osc_starts_[0] = 0;
  osc_count_ = 1;
  osc_truncated_ = false;
}

void Parser::osc_put(uint8_t b) {
  if (osc_.size() == kMaxOscBytes) {
    osc_truncated_ = true;
    return;
  }
  if (b == ';' && osc_count_ < kMaxOscParams) osc_starts_[osc_count_++] = static_cast<uint32_t>(osc_.size() + 1);
  osc_.push_back(static_cast<char>(b));
}

}  // namespace kiv::vtparse
