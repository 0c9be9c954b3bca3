/*
 * Handles clicks on the node list and the right-click menu, and stores the chosen node. A row
 * click marks the row. If the connect button shows its connect caption, it also stores the row's
 * reference and a copy of the node, writes that copy to pz.ini and shows it in the labels. Menu
 * entries are enabled from the stored reference and the copied node. BindSelection installs every
 * handler, each capturing the view by reference.
 */
#include "catalogue/selection.h"

#include "catalogue/node_fields.h"
#include "platform/profile.h"

namespace dudivizo::catalogue {
namespace {

void ShowChoice(CatalogueView& c, const std::string& province, const std::string& city) {
  c.window->标签_已选线路.SetText("已选线路：" + province + " | " + city);
  c.window->标签_状态2.SetText(" | " + province + " | " + city + " (单击选中/右键菜单)");
}

void SetRowMark(ui::ListBox& list, int row, bool marked) {
  // Row numbers outside the current list are ignored, so a stale highlight index does no harm.
  if (row < 0 || static_cast<size_t>(row) >= list.rows().size()) return;
  list.SetRowColour(row, marked ? kMarkColour : 0);
  list.SetCell(row, 0, {"", marked ? kMarkerPicture : ""});
}

void SetFavourite(CatalogueView& c, int32_t flag) {
  std::lock_guard<std::recursive_mutex> hold(c.catalogue->mutex());
  // A reference that no longer resolves changes nothing. Only the catalogue's node is changed
  // here.
  if (Node* node = c.catalogue->ResolveRef(*c.selectedItem)) node->ShouCang = flag;
}

}  // namespace

bool SelectionValid(NodeRef ref) { return ref != 0 && RefGroup(ref) > 0 && RefNode(ref) > 0; }

void SelectRow(CatalogueView& c, int row) {
  ui::ListBox& list = c.window->超级列表框EX1;
  if (row < 0 || static_cast<size_t>(row) >= list.rows().size()) return;
  const ui::ListRow& clicked = list.rows()[static_cast<size_t>(row)];
  // Header rows carry text in the first cell, while node rows leave it empty for the marker
  // picture.
  if (!clicked.cells.empty() && !clicked.cells[0].text.empty()) return;  // a header row
  ViewState& v = *c.view;
  // The old mark is cleared first, so at most one row is marked.
  if (v.highlightedRow != -1) SetRowMark(list, v.highlightedRow, false);
  SetRowMark(list, row, true);
  v.highlightedRow = row;
  // While a link is up or under way, a click only moves the mark and keeps the selection.
  if (c.window->按钮_连接.text() != kConnectCaption) return;
  const NodeRef ref = list.rows()[static_cast<size_t>(row)].data;
  // A reference of 0 comes from a position too large to encode.
  if (ref == 0) return;
  *c.selectedItem = ref;
  // This is a unique_lock so it can be released before the labels are updated, while the copy and
  // save still happen under it.
  std::unique_lock<std::recursive_mutex> hold(c.catalogue->mutex());
  const Node* node = c.catalogue->ResolveRef(ref);
  if (node == nullptr) return;
  *c.selectedNode = *node;
  SaveSelection(c.pzIniPath, *c.selectedNode);
  hold.unlock();
  ShowChoice(c, c.selectedNode->province, c.selectedNode->city);
}

void SaveSelection(const std::string& pzIniPath, const Node& node) {
  // One write of the whole section: a killed process leaves either the old
  // selection or the new one, never half of each.
  platform::ProfileFile ini = platform::ProfileFile::Load(pzIniPath);
  // Keys are set in iniPosition order and written with the single Save below.
  for (const NodeField* field : SelectionFields())
    ini.Set(kSelectionSection, field->iniKey, FieldText(*field, node));
  ini.Save();
}

void ShowSavedSelection(CatalogueView& c, Node& record) {
  const platform::ProfileFile ini = platform::ProfileFile::Load(c.pzIniPath);
  for (const NodeField* field : SelectionFields())
    SetFieldFromText(*field, record, ini.Get(kSelectionSection, field->iniKey));
  ShowChoice(c, record.province, record.city);
}

void ShowNodeMenu(CatalogueView& c) {
  auto& entries = c.window->_右键菜单.entries();
  // "Test all" is always offered; every per-node entry starts disabled and is enabled only for a
  // valid selection.
  entries[kMenuTestAll].enabled = true;
  for (int e :
       {kMenuConnect, kMenuDisconnect, kMenuTestNode, kMenuRemoveFavourite, kMenuAddFavourite})
    entries[static_cast<size_t>(e)].enabled = false;
  if (SelectionValid(*c.selectedItem)) {
    // This reads the copied node, not the catalogue's.
    const bool favourite = c.selectedNode->ShouCang != 0;
    entries[kMenuAddFavourite].enabled = !favourite;
    entries[kMenuRemoveFavourite].enabled = favourite;
    entries[kMenuTestNode].enabled = true;
    // The connect and disconnect entries are set by the callback the connection code supplies.
    if (c.updateLinkMenu) c.updateLinkMenu();
  }
  if (c.popupMenu) c.popupMenu();
}

void AddFavourite(CatalogueView& c) { SetFavourite(c, 1); }
void RemoveFavourite(CatalogueView& c) { SetFavourite(c, 0); }

void ShowFavourites(CatalogueView& c) {
  // Picks combo entry 0 and loads region 0 to match.
  c.window->组合框_选择区域.SetSelected(0);
  SelectRegion(c, 0);
}

void BindSelection(CatalogueView& c) {
  ui::MainWindow& w = *c.window;
  // Each handler captures `c` by reference, so the view must outlive the window's handlers.
  w.超级列表框EX1.onClick = [&c](int row) { SelectRow(c, row); };
  w.超级列表框EX1.onRightClick = [&c](int) { ShowNodeMenu(c); };
  auto& entries = w._右键菜单.entries();
  entries[kMenuRefresh].onChoose = [&c] { RefreshList(c); };
  entries[kMenuConnect].onChoose = [&c] {
    if (c.connect) c.connect();
  };
  entries[kMenuDisconnect].onChoose = [&c] {
    if (c.disconnect) c.disconnect();
  };
  entries[kMenuTestNode].onChoose = [&c] {
    if (c.testNode && SelectionValid(*c.selectedItem)) c.testNode();
  };
  entries[kMenuTestAll].onChoose = [&c] {
    if (c.testAll) c.testAll();
  };
  entries[kMenuShowFavourites].onChoose = [&c] { ShowFavourites(c); };
  entries[kMenuAddFavourite].onChoose = [&c] { AddFavourite(c); };
  entries[kMenuRemoveFavourite].onChoose = [&c] { RemoveFavourite(c); };
}

}  // namespace dudivizo::catalogue
