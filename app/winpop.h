// An HTML view for a pop-up browser window; registered, never created.
#pragma once

#include "platform/framework/framework.h"

class CWinpop : public CHtmlView {
  DECLARE_DYNCREATE(CWinpop)

 public:
  CWinpop() = default;
  ~CWinpop() override = default;
};
