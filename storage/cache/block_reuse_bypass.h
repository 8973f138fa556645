// TnxBlockReuseBypass: fetches that pass the thread's block reuse scope by.
#pragma once

namespace revurov {

class TnxBlockReuseScope;

// While one lives, this thread's fetches pass its reuse scope by: a holder
// that keeps the block it walks through gains nothing from the scope's
// remembering it, and pays a pin and a drop for each block.
class TnxBlockReuseBypass {
public:
  TnxBlockReuseBypass() noexcept;
  ~TnxBlockReuseBypass();
  TnxBlockReuseBypass(const TnxBlockReuseBypass&) = delete;
  TnxBlockReuseBypass& operator=(const TnxBlockReuseBypass&) = delete;

private:
  TnxBlockReuseScope* rbSaved;
};

}  // namespace revurov
