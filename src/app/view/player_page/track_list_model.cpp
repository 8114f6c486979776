/*
 * Serves the player screen's track rows to QML. rowCount and data read a vector of
 * player_page::TrackRow through named roles, and setRows replaces that vector. When a new drawing
 * has as many rows as the old one, setRows first turns reordering into row moves by matching item
 * ids. It then emits dataChanged only for rows that still differ. A different row count, or an id
 * missing from the old rows, falls back to a full model reset.
 */
#include "app/view/player_page/track_list_model.h"

#include <QString>
#include <utility>

namespace tevano {

int TrackListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TrackListModel::data(const QModelIndex& index, int role) const {
  // Invalid or out-of-range indexes give an empty QVariant, and so does any role not listed below.
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const auto& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case TitleRole:
      return QString::fromStdString(row.item.title);
    case SubtitleRole:
      return QString::fromStdString(player_page::subtitleOf(row.item));
    case IsAnnouncementRole:
      return row.item.type == PlaylistItemType::announcement;
    case IsActiveRole:
      return row.isActive;
    case IsCurrentRole:
      return row.isCurrent;
    case IsManualRole:
      return row.isManual;
    case EnabledRole:
      return row.enabled();
    case DimmedRole:
      return row.dimmed();
    case ShowsCheckboxRole:
      return row.showsCheckbox();
    case ShowsEqualiserRole:
      return row.showsEqualiser();
    default:
      return {};
  }
}

QHash<int, QByteArray> TrackListModel::roleNames() const {
  // QML delegates bind to these names. EnabledRole is exposed as rowEnabled, not as enabled.
  return {{TitleRole, "title"},
          {SubtitleRole, "subtitle"},
          {IsAnnouncementRole, "isAnnouncement"},
          {IsActiveRole, "isActive"},
          {IsCurrentRole, "isCurrent"},
          {IsManualRole, "isManual"},
          {EnabledRole, "rowEnabled"},
          {DimmedRole, "dimmed"},
          {ShowsCheckboxRole, "showsCheckbox"},
          {ShowsEqualiserRole, "showsEqualiser"}};
}

void TrackListModel::setRows(std::vector<player_page::TrackRow> rows) {
  // A change in the row count is not expressed as moves: the whole model resets and views rebuild
  // their delegates.
  if (rows.size() != rows_.size()) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    return;
  }
  // The same tracks in another order (a drag) arrive as moves, so the list keeps its place.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows before i already follow the new order, so the matching id is looked for only from i + 1
    // on.
    if (rows_[i].item.id == rows[i].item.id) continue;
    std::size_t from = i + 1;
    while (from < rows_.size() && rows_[from].item.id != rows[i].item.id) ++from;
    // An id that is not among the remaining old rows means the tracks themselves changed, not only
    // their order, so the model resets to the new rows.
    if (from == rows_.size()) {
      beginResetModel();
      rows_ = std::move(rows);
      endResetModel();
      return;
    }
    const int source = static_cast<int>(from);
    const int target = static_cast<int>(i);
    // This moves one row up to position i. Because source is greater than target, Qt's destination
    // index, which counts positions before removal, equals the final position. For example, with
    // old rows [A,B,C] and new rows [C,A,B], at i=0 C is found at 2 and moved to 0, which gives
    // [C,A,B].
    beginMoveRows(QModelIndex(), source, source, QModelIndex(), target);
    auto moved = std::move(rows_[from]);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(from));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
    endMoveRows();
  }
  // Once the ids line up, rows can still differ in flags such as isCurrent. Only those rows emit
  // dataChanged, with no roles named, so every role refreshes.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == rows_[i]) continue;
    rows_[i] = std::move(rows[i]);
    const auto at = index(static_cast<int>(i));
    Q_EMIT dataChanged(at, at);
  }
}

}  // namespace tevano
