// Helpers shared by the bus tests: captured console lines and the
// allocation counters of the test build's portability layer.
#ifndef MSGBUS_TEST_SUPPORT_H
#define MSGBUS_TEST_SUPPORT_H

#include <mutex>
#include <string>
#include <vector>

#include "dms_core.h"

// Collects every line the bus prints while it is alive.
class PrintCapture {
public:
	PrintCapture()
	{
		std::lock_guard<std::mutex> g(lock());
		lines().clear();
		dms_port_print_hook = &PrintCapture::hook;
	}
	~PrintCapture() { dms_port_print_hook = nullptr; }
	std::vector<std::string> get() const
	{
		std::lock_guard<std::mutex> g(lock());
		return lines();
	}
	// Number of captured lines containing text.
	int count(const std::string &text) const
	{
		int n = 0;
		for (const auto &l : get())
			if (l.find(text) != std::string::npos)
				n++;
		return n;
	}
	bool has(const std::string &text) const { return count(text) > 0; }
	size_t size() const { return get().size(); }
	void clear()
	{
		std::lock_guard<std::mutex> g(lock());
		lines().clear();
	}

private:
	static std::mutex &lock()
	{
		static std::mutex m;
		return m;
	}
	static std::vector<std::string> &lines()
	{
		static std::vector<std::string> v;
		return v;
	}
	static void hook(const char *line)
	{
		std::lock_guard<std::mutex> g(lock());
		lines().push_back(line);
	}
};

#endif
