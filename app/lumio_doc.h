// The document: it holds nothing; the view and the module state hold everything.
#pragma once

#include "platform/framework/framework.h"

class CLumioDoc : public CDocument {
  DECLARE_DYNCREATE(CLumioDoc)

 public:
  CLumioDoc() = default;
  ~CLumioDoc() override = default;
  BOOL OnNewDocument() override;
  void Serialize(CArchive& ar) override;
};
