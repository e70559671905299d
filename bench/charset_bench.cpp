/*
 * UCS-2 <-> GB2312 on one text of mixed CJK and ASCII, against glibc iconv
 * converting the same text and against a front-to-back scan of gUCS2Table.
 * After the runs it prints how many times faster the library's UCS-2 to
 * GB2312 conversion is than each of the two, in CPU time.
 */
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libutils.h"

namespace {

using Bytes = std::vector<unsigned char>;

/* GB2312 code of each gUCS2Table index: the defined codes in code order. */
std::vector<uint16_t> index_codes()
{
	std::vector<uint16_t> codes;
	for (int lead = 0xA1; lead <= 0xF7; lead++) {
		for (int trail = 0xA1; trail <= 0xFE; trail++) {
			unsigned char in[2] = {(unsigned char)lead, (unsigned char)trail};
			unsigned char out[8];
			charsetGB2312ToUCS2String(out, sizeof(out), in, 2);
			if ((out[0] | out[1] << 8) != 0xFFFF)
				codes.push_back((uint16_t)(lead << 8 | trail));
		}
	}
	return codes;
}

struct Text {
	Bytes ucs2;   /* no terminator: inlen bounds it */
	Bytes gb2312; /* the same text */
};

/* About 2000 characters: runs of hanzi from the level-1 and level-2 rows,
 * CJK punctuation, and ASCII words and numbers. */
Text make_text()
{
	static const char *words[] = {"camera ", "PTZ ", "preset 12 ", "IR-cut ",
				      "1080p ", "H.264 ", "rtsp://cam/live ", "OK. "};
	const int first = gSectionTable[0xB0 - 0xA1].first;
	const int count = GB2312_CHARS - first;
	uint32_t seed = 12345;
	auto next = [&seed]() {
		seed = seed * 1103515245U + 12345U;
		return (seed >> 16) & 0x7FFF;
	};
	std::vector<uint16_t> units;
	while (units.size() < 2000) {
		int run = 4 + (int)(next() % 12);
		for (int i = 0; i < run; i++)
			units.push_back(gUCS2Table[first + (int)(next() % count)]);
		units.push_back(next() % 2 ? 0xFF0C : 0x3002); /* full-width comma, full stop */
		const char *w = words[next() % 8];
		for (; *w; w++)
			units.push_back((uint16_t)*w);
	}
	Text t;
	for (uint16_t u : units) {
		t.ucs2.push_back((unsigned char)(u & 0xFF));
		t.ucs2.push_back((unsigned char)(u >> 8));
	}
	t.gb2312.resize(t.ucs2.size() + 1);
	int n = charsetUCS2ToGB2312String(t.gb2312.data(), (int)t.gb2312.size(),
					  t.ucs2.data(), (int)t.ucs2.size());
	t.gb2312.resize((size_t)n - 1);
	return t;
}

const Text &text()
{
	static const Text t = make_text();
	return t;
}

const std::vector<uint16_t> &codes()
{
	static const std::vector<uint16_t> c = index_codes();
	return c;
}

/* UCS-2 to GB2312 with a front-to-back search of gUCS2Table per unit. */
int scan_ucs2_to_gb2312(unsigned char *out, int outsize, const unsigned char *in,
			int inlen)
{
	const std::vector<uint16_t> &code = codes();
	int written = 0;
	for (int i = 0; inlen - i >= 2; i += 2) {
		unsigned u = in[i] | (unsigned)in[i + 1] << 8;
		if (u == 0 || written >= outsize - 2)
			break;
		if (u < 0x80) {
			out[written++] = (unsigned char)u;
			continue;
		}
		unsigned c = 0xFFFF;
		for (int k = 0; k < GB2312_CHARS; k++) {
			if (gUCS2Table[k] == u) {
				c = code[k];
				break;
			}
		}
		out[written++] = (unsigned char)(c >> 8);
		out[written++] = (unsigned char)(c & 0xFF);
	}
	out[written] = 0;
	return written + 1;
}

/* iconv of a whole buffer; returns the bytes written or -1. */
int iconv_all(iconv_t cd, unsigned char *out, size_t outsize, const Bytes &in)
{
	iconv(cd, nullptr, nullptr, nullptr, nullptr);
	char *src = (char *)in.data();
	size_t left = in.size();
	char *dst = (char *)out;
	size_t room = outsize;
	if (iconv(cd, &src, &left, &dst, &room) == (size_t)-1)
		return -1;
	return (int)(outsize - room);
}

struct Iconv {
	Iconv(const char *to, const char *from) : cd(iconv_open(to, from)) {}
	~Iconv()
	{
		if (cd != (iconv_t)-1)
			iconv_close(cd);
	}
	iconv_t cd;
};

const int kOut = 16384;

/* Converts in to out on every iteration; bytes processed are in's. */
template <class Convert>
void convert_loop(benchmark::State &state, const Bytes &in, Convert convert)
{
	Bytes out(kOut);
	for (auto _ : state) {
		int n = convert(out.data(), in);
		benchmark::DoNotOptimize(n);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_UCS2ToGB2312(benchmark::State &state)
{
	convert_loop(state, text().ucs2, [](unsigned char *out, const Bytes &in) {
		return charsetUCS2ToGB2312String(out, kOut, in.data(), (int)in.size());
	});
}

void BM_UCS2ToGB2312_iconv(benchmark::State &state)
{
	Iconv cv("GB2312", "UCS-2LE");
	convert_loop(state, text().ucs2, [&cv](unsigned char *out, const Bytes &in) {
		return iconv_all(cv.cd, out, kOut, in);
	});
}

void BM_UCS2ToGB2312_linear_scan(benchmark::State &state)
{
	convert_loop(state, text().ucs2, [](unsigned char *out, const Bytes &in) {
		return scan_ucs2_to_gb2312(out, kOut, in.data(), (int)in.size());
	});
}

void BM_GB2312ToUCS2(benchmark::State &state)
{
	convert_loop(state, text().gb2312, [](unsigned char *out, const Bytes &in) {
		return charsetGB2312ToUCS2String(out, kOut, in.data(), (int)in.size());
	});
}

void BM_GB2312ToUCS2_iconv(benchmark::State &state)
{
	Iconv cv("UCS-2LE", "GB2312");
	convert_loop(state, text().gb2312, [&cv](unsigned char *out, const Bytes &in) {
		return iconv_all(cv.cd, out, kOut, in);
	});
}

BENCHMARK(BM_UCS2ToGB2312);
BENCHMARK(BM_UCS2ToGB2312_iconv);
BENCHMARK(BM_UCS2ToGB2312_linear_scan);
BENCHMARK(BM_GB2312ToUCS2);
BENCHMARK(BM_GB2312ToUCS2_iconv);

/* All four ways give the same bytes, or the comparison means nothing. */
bool outputs_agree()
{
	const Text &t = text();
	Bytes lib(kOut), other(kOut);
	int n = charsetUCS2ToGB2312String(lib.data(), kOut, t.ucs2.data(), (int)t.ucs2.size());
	int s = scan_ucs2_to_gb2312(other.data(), kOut, t.ucs2.data(), (int)t.ucs2.size());
	if (n != s || memcmp(lib.data(), other.data(), (size_t)n) != 0) {
		fprintf(stderr, "linear scan and library differ\n");
		return false;
	}
	Iconv u2g("GB2312", "UCS-2LE");
	int i = iconv_all(u2g.cd, other.data(), other.size(), t.ucs2);
	if (i != n - 1 || memcmp(lib.data(), other.data(), (size_t)i) != 0) {
		fprintf(stderr, "iconv and library differ (UCS-2 to GB2312)\n");
		return false;
	}
	n = charsetGB2312ToUCS2String(lib.data(), kOut, t.gb2312.data(), (int)t.gb2312.size());
	Iconv g2u("UCS-2LE", "GB2312");
	i = iconv_all(g2u.cd, other.data(), other.size(), t.gb2312);
	if (i != n - 2 || memcmp(lib.data(), other.data(), (size_t)i) != 0 ||
	    (size_t)i != t.ucs2.size()) {
		fprintf(stderr, "iconv and library differ (GB2312 to UCS-2)\n");
		return false;
	}
	return true;
}

/* Console output as usual, keeping each benchmark's mean CPU time: on a
 * shared machine the wall time also counts what other processes ran. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.run_type != Run::RT_Iteration)
				continue;
			Sum &s = sums_[r.run_name.function_name];
			s.total += r.GetAdjustedCPUTime() /
				   benchmark::GetTimeUnitMultiplier(r.time_unit);
			s.n++;
		}
		ConsoleReporter::ReportRuns(runs);
	}

	double seconds(const std::string &name) const
	{
		auto it = sums_.find(name);
		return it == sums_.end() || it->second.n == 0 ? 0 : it->second.total / it->second.n;
	}

private:
	struct Sum {
		double total = 0;
		int n = 0;
	};
	std::map<std::string, Sum> sums_;
};

void print_ratio(const char *label, double base, double lib)
{
	if (base > 0 && lib > 0)
		printf("%s: %.1fx faster (CPU time)\n", label, base / lib);
	else
		printf("%s: not measured\n", label);
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (!outputs_agree())
		return 1;
	printf("text: %zu characters, %zu bytes of UCS-2, %zu bytes of GB2312\n",
	       text().ucs2.size() / 2, text().ucs2.size(), text().gb2312.size());
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	double lib = reporter.seconds("BM_UCS2ToGB2312");
	print_ratio("ucs2->gb2312 vs iconv", reporter.seconds("BM_UCS2ToGB2312_iconv"), lib);
	print_ratio("ucs2->gb2312 vs linear scan",
		    reporter.seconds("BM_UCS2ToGB2312_linear_scan"), lib);
	print_ratio("gb2312->ucs2 vs iconv", reporter.seconds("BM_GB2312ToUCS2_iconv"),
		    reporter.seconds("BM_GB2312ToUCS2"));
	benchmark::Shutdown();
	return 0;
}
