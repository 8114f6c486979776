/*
 * Tests how TrackListModel::setRows updates an existing list. The same tracks in a new order must
 * arrive as row moves with no reset, and a flag changed on one row must arrive as one dataChanged
 * for that row. Different tracks, or a different count, reset the model.
 */
#include "app/view/player_page/track_list_model.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

#include <string>
#include <vector>

namespace tevano {
namespace {

std::vector<player_page::TrackRow> rowsOf(const std::vector<std::string>& ids) {
  std::vector<player_page::TrackRow> rows;
  // Title is set equal to id so that idsIn can read the order back through TitleRole.
  for (const auto& id : ids) rows.push_back({.item = {.id = id, .title = id}});
  return rows;
}

std::vector<std::string> idsIn(const TrackListModel& model) {
  std::vector<std::string> ids;
  for (int i = 0; i < model.rowCount(); ++i) {
    ids.push_back(model.data(model.index(i), TrackListModel::TitleRole).toString().toStdString());
  }
  return ids;
}

TEST(TrackListModelTest, AReorderArrivesAsMovesAndAChangedRowInPlace) {
  TrackListModel model;
  model.setRows(rowsOf({"a", "b", "c"}));
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

  model.setRows(rowsOf({"b", "c", "a"}));
  EXPECT_EQ(idsIn(model), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(resets.count(), 0);
  // Only a lower bound, since the number of moves a reorder takes is left to the model.
  EXPECT_GE(moves.count(), 1);

  auto ticked = rowsOf({"b", "c", "a"});
  ticked[1].isCurrent = true;
  model.setRows(ticked);
  // Exactly one means the reorder above emitted no dataChanged either, because the spy counts from
  // its creation.
  ASSERT_EQ(changes.count(), 1);
  EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 1);
  EXPECT_TRUE(model.data(model.index(1), TrackListModel::IsCurrentRole).toBool());

  // Other tracks, or another number of them: drawn afresh.
  model.setRows(rowsOf({"x", "y", "z"}));
  model.setRows(rowsOf({"x"}));
  // Counted since the spy was made: one reset for the new tracks, one for the shorter list.
  EXPECT_EQ(resets.count(), 2);
  EXPECT_EQ(idsIn(model), (std::vector<std::string>{"x"}));
}

TEST(TrackListModelTest, RepeatedTracksKeepTheirRowsThroughAMove) {
  TrackListModel model;
  model.setRows(rowsOf({"a", "b", "a"}));
  model.setRows(rowsOf({"b", "a", "a"}));
  EXPECT_EQ(idsIn(model), (std::vector<std::string>{"b", "a", "a"}));
}

}  // namespace
}  // namespace tevano
