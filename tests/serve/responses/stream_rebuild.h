// Test helpers for Responses event streams: frame decoding, a compact trace
// of the events, and a client-side accumulator that rebuilds the output
// items by output and content index, as SDK stream helpers do.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "serve/json_text.h"

namespace drelix::serve::testing {

// The data object of one SSE frame; checks the frame's framing.
inline SortedJson frame_event(const std::string& frame) {
  const std::string::size_type data = frame.find("\ndata: ");
  EXPECT_EQ(frame.rfind("event: ", 0), 0u) << frame;
  EXPECT_EQ(frame.substr(frame.size() - 2), "\n\n");
  SortedJson event = SortedJson::parse(frame.substr(data + 7, frame.size() - data - 9));
  EXPECT_EQ(frame.substr(7, data - 7), event["type"].get<std::string>());
  return event;
}

// "type" or "type@index" per event, with sequence numbers checked to run
// from `first` without gaps.
inline std::vector<std::string> trace(const std::vector<std::string>& frames, std::uint64_t first) {
  std::vector<std::string> out;
  for (const std::string& frame : frames) {
    const SortedJson e = frame_event(frame);
    EXPECT_EQ(e["sequence_number"].get<std::uint64_t>(), first++);
    std::string t = e["type"].get<std::string>();
    t = t.substr(t.find('.') + 1);
    if (e.contains("output_index")) t += "@" + std::to_string(e["output_index"].get<int>());
    out.push_back(t);
  }
  return out;
}

// Applies events the way a streaming client does and returns the output.
inline SortedJson rebuild_output(const std::vector<std::string>& frames) {
  std::map<int, SortedJson> items;
  std::set<int> done;
  for (const std::string& frame : frames) {
    const SortedJson e = frame_event(frame);
    const std::string type = e["type"];
    if (!e.contains("output_index")) continue;
    const int index = e["output_index"];
    if (type == "response.output_item.added") {
      EXPECT_EQ(items.count(index), 0u) << "duplicate output index " << index;
      EXPECT_EQ(static_cast<std::size_t>(index), items.size()) << "items must be added in order";
      items[index] = e["item"];
      continue;
    }
    EXPECT_EQ(items.count(index), 1u) << type << " before its item";
    SortedJson& item = items[index];
    EXPECT_EQ(done.count(index), 0u) << type << " after its item was done";
    if (type == "response.content_part.added") {
      item["content"].push_back(e["part"]);
    } else if (type == "response.output_text.delta" || type == "response.reasoning_text.delta") {
      item["content"][e["content_index"].get<int>()]["text"] =
          item["content"][e["content_index"].get<int>()]["text"].get<std::string>() +
          e["delta"].get<std::string>();
    } else if (type == "response.output_text.done" || type == "response.reasoning_text.done") {
      EXPECT_EQ(item["content"][e["content_index"].get<int>()]["text"], e["text"]) << type;
    } else if (type == "response.content_part.done") {
      EXPECT_EQ(item["content"][e["content_index"].get<int>()], e["part"]);
    } else if (type == "response.function_call_arguments.delta") {
      item["arguments"] = item["arguments"].get<std::string>() + e["delta"].get<std::string>();
    } else if (type == "response.function_call_arguments.done") {
      EXPECT_EQ(item["arguments"], e["arguments"]);
      EXPECT_EQ(item["name"], e["name"]);
    } else if (type == "response.output_item.done") {
      SortedJson accumulated = item;
      accumulated["status"] = e["item"]["status"];
      EXPECT_EQ(accumulated, e["item"]) << "streamed item differs from its done item";
      item = e["item"];
      done.insert(index);
    }
  }
  SortedJson output = SortedJson::array();
  for (const auto& [index, item] : items) {
    EXPECT_EQ(done.count(index), 1u) << "item " << index << " never done";
    output.push_back(item);
  }
  return output;
}

}  // namespace drelix::serve::testing
