// The process-wide list of driver names: a comma-separated text to which each
// driver kind adds its name once, newest first. The list object is one of the
// runtime's load-time objects; while it lives it is the one AddDriverName uses.
#pragma once

#include <mutex>
#include <string>

class DriverNameList {
 public:
  // The first list constructed becomes the process-wide one.
  DriverNameList();
  ~DriverNameList();
  DriverNameList(const DriverNameList&) = delete;
  DriverNameList& operator=(const DriverNameList&) = delete;

  void Add(const char* name);
  std::string Get() const;

  static DriverNameList* Instance();

 private:
  mutable std::mutex mMutex;
  std::string mNames;
};

// Adds a name to the process-wide list; a null name is ignored.
void AddDriverName(const char* name);
