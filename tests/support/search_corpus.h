// A corpus of realistic records for testing how search ranks: notes a user keeps over a few years
// of work and home, in Chinese and English, with the everyday words of meetings and handoffs common
// enough that only the rare ones tell records apart.
#pragma once
#include <string>
#include <vector>

namespace threadle::testing_corpus {

struct CorpusRecord {
  std::string Area, Project, Kind, Title, Body;
};

// The hand-written records first (each query's intended record among them), then the generated
// everyday notes, always the same.
std::vector<CorpusRecord> searchCorpus();

}  // namespace threadle::testing_corpus
