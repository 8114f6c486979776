#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <vector>

#include "app/view/player_page/player_page_rules.h"

namespace tevano {

// The rows of one drawing of the track list. A new drawing of the same tracks changes rows in
// place and moves reordered ones, so the list keeps its delegates and its scroll position.
class TrackListModel final : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    TitleRole = Qt::UserRole + 1,
    SubtitleRole,
    IsAnnouncementRole,
    IsActiveRole,
    IsCurrentRole,
    IsManualRole,
    EnabledRole,
    DimmedRole,
    ShowsCheckboxRole,
    ShowsEqualiserRole,
  };

  explicit TrackListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void setRows(std::vector<player_page::TrackRow> rows);
  const std::vector<player_page::TrackRow>& rows() const { return rows_; }

 private:
  std::vector<player_page::TrackRow> rows_;
};

}  // namespace tevano
