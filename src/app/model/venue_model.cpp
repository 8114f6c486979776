/*
 * Converts the registered branch, key for key, to and from the JSON object the device stores.
 */
#include "app/model/venue_model.h"

namespace tevano {

Venue Venue::fromJson(const Json& json) {
  json::expectObject(json, "venue");
  return Venue{
      .code = json::textOr(json, "code"),
      .userId = json::textOr(json, "userId"),
      .branchId = json::textOr(json, "branchId"),
      .branchName = json::textOr(json, "branchName"),
      .planId = json::textOr(json, "planId"),
      .planName = json::textOr(json, "planName"),
      .canChangePlaylistSongs = json::flagOr(json, "canChangePlaylistSongs"),
  };
}

Json Venue::toJson() const {
  // Every field is written, empty ones included, so each key that fromJson reads is present when
  // the object is read back.
  Json json = Json::object();
  json["code"] = code;
  json["userId"] = userId;
  json["branchId"] = branchId;
  json["branchName"] = branchName;
  json["planId"] = planId;
  json["planName"] = planName;
  // Written as a JSON boolean, which is the kind flagOr reads back.
  json["canChangePlaylistSongs"] = canChangePlaylistSongs;
  return json;
}

}  // namespace tevano
