#include "app/lumio_doc.h"

IMPLEMENT_DYNCREATE(CLumioDoc)

BOOL CLumioDoc::OnNewDocument() {
  if (!CDocument::OnNewDocument()) return FALSE;
  SetTitle("Corvane");
  return TRUE;
}

// Stores and loads nothing in either direction.
void CLumioDoc::Serialize(CArchive& ar) {}
