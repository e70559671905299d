#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <vector>

#include "libutils.h"

namespace {

using Samples = std::vector<int16_t>;

/* Samples packed into bytes at the given offset from an aligned block, so
 * that odd offsets exercise unaligned access. */
class PcmBuffer {
public:
	PcmBuffer(const Samples &in, size_t room_samples, size_t offset = 0)
		: raw_(offset + room_samples * 2 + 16, 0xAA), offset_(offset)
	{
		memcpy(bytes(), in.data(), in.size() * 2);
	}
	unsigned char *bytes() { return raw_.data() + offset_; }
	Samples samples(size_t count)
	{
		Samples out(count);
		memcpy(out.data(), bytes(), count * 2);
		return out;
	}

private:
	std::vector<unsigned char> raw_;
	size_t offset_;
};

Samples halve(const Samples &in, size_t offset = 0)
{
	PcmBuffer buf(in, in.size(), offset);
	int len = static_cast<int>(in.size() * 2);
	int out = audio_pcm_half_downsample(buf.bytes(), len);
	EXPECT_EQ(out, len / 2);
	return buf.samples(static_cast<size_t>(out) / 2);
}

Samples doubled(const Samples &in, audio_pcm_upsample_state &state,
		size_t offset = 0)
{
	PcmBuffer buf(in, in.size() * 2, offset);
	int len = static_cast<int>(in.size() * 2);
	EXPECT_EQ(audio_pcm_double_upsample(buf.bytes(), len, &state), 2 * len);
	return buf.samples(in.size() * 2);
}

audio_pcm_upsample_state cleared()
{
	audio_pcm_upsample_state s;
	memset(&s, 0x5A, sizeof(s));
	EXPECT_EQ(audio_pcm_double_upsample_init(&s, sizeof(s)), 0);
	return s;
}

TEST(PcmHalve, AveragesPairsTruncatingTowardZero)
{
	EXPECT_EQ(halve({100, 200, -3, -4}), (Samples{150, -3}));
	EXPECT_EQ(halve({-1, -2, 1, 2, 32767, 32767, -32768, -32768}),
		  (Samples{-1, 1, 32767, -32768}));
	EXPECT_EQ(halve({32767, -32768}), (Samples{0}));
	/* unaligned buffer, same result */
	EXPECT_EQ(halve({100, 200, -3, -4}, 1), (Samples{150, -3}));
}

TEST(PcmHalve, LengthNotAMultipleOfFourUsesWholePairsOnly)
{
	const unsigned char in[7] = {0x64, 0x00, 0xC8, 0x00, 0x11, 0x22, 0x33};
	unsigned char buf[7];
	for (int len : {5, 6, 7}) {
		memcpy(buf, in, sizeof(buf));
		EXPECT_EQ(audio_pcm_half_downsample(buf, len), 2) << len;
		EXPECT_EQ(buf[0], 150) << len;
		EXPECT_EQ(buf[1], 0) << len;
		/* the trailing bytes are left as they were */
		EXPECT_EQ(0, memcmp(buf + 2, in + 2, sizeof(buf) - 2)) << len;
	}
	memcpy(buf, in, sizeof(buf));
	EXPECT_EQ(audio_pcm_half_downsample(buf, 1), 0);
	EXPECT_EQ(audio_pcm_half_downsample(buf, 2), 0);
	EXPECT_EQ(audio_pcm_half_downsample(buf, 3), 0);
	EXPECT_EQ(0, memcmp(buf, in, sizeof(buf)));
}

TEST(PcmHalve, RefusesBadArguments)
{
	unsigned char buf[4] = {};
	EXPECT_EQ(audio_pcm_half_downsample(nullptr, 4), -1);
	EXPECT_EQ(audio_pcm_half_downsample(buf, 0), -1);
	EXPECT_EQ(audio_pcm_half_downsample(buf, -4), -1);
}

TEST(PcmUpsampleInit, ClearsOrRefuses)
{
	audio_pcm_upsample_state s;
	memset(&s, 0x5A, sizeof(s));
	const audio_pcm_upsample_state before = s;
	EXPECT_EQ(audio_pcm_double_upsample_init(&s, 0), -1);
	EXPECT_EQ(audio_pcm_double_upsample_init(&s, -1), -1);
	EXPECT_EQ(0, memcmp(&s, &before, sizeof(s)));
	EXPECT_EQ(audio_pcm_double_upsample_init(nullptr, sizeof(s)), -1);

	ASSERT_EQ(audio_pcm_double_upsample_init(&s, sizeof(s)), 0);
	for (int32_t w : s.word)
		EXPECT_EQ(w, 0);

	/* a size past the state clears the state and nothing beyond it */
	struct {
		audio_pcm_upsample_state state;
		unsigned char after[16];
	} block;
	memset(&block, 0x5A, sizeof(block));
	ASSERT_EQ(audio_pcm_double_upsample_init(&block.state, sizeof(block)), 0);
	for (int32_t w : block.state.word)
		EXPECT_EQ(w, 0);
	for (unsigned char c : block.after)
		EXPECT_EQ(c, 0x5A);
}

TEST(PcmDouble, ZerosSettleOnTheOffsetStep)
{
	audio_pcm_upsample_state s = cleared();
	Samples out = doubled(Samples(16, 0), s);
	Samples want(32, 1);
	want[0] = want[1] = want[2] = want[3] = 0;
	EXPECT_EQ(out, want);
}

TEST(PcmDouble, StateWordsHoldPhaseBThenPhaseA)
{
	/* After one zero input, traced by hand: scaled input 16384, section
	 * 1 output = its coefficient, sections 2 and 3 still 0. */
	audio_pcm_upsample_state s = cleared();
	doubled({0}, s);
	const int32_t one[8] = {16384, 3050, 0, 0, 16384, 821, 0, 0};
	EXPECT_EQ(0, memcmp(s.word, one, sizeof(one)));

	doubled({0}, s);
	const int32_t two[8] = {16384, 19434, 12418, 0, 16384, 17205, 6931, 0};
	EXPECT_EQ(0, memcmp(s.word, two, sizeof(two)));
}

/* Vectors from an independent model of the filter in exact integer
 * arithmetic; the first two samples were also traced by hand. */
TEST(PcmDouble, KnownVectorWithNegativeRounding)
{
	audio_pcm_upsample_state s = cleared();
	EXPECT_EQ(doubled({1000, -1000, 0, 32767, -32768, -1, 1, 12345}, s),
		  (Samples{13, 97, 308, 542, 473, -111, -376, 2272, 9905,
			   18339, 15982, -3934, -28043, -30548, -5085, 21044}));
	const int32_t want[8] = {202276864, 16386868,  400004230, 344796085,
				 202276864, 8756714,   267337624, -83308281};
	EXPECT_EQ(0, memcmp(s.word, want, sizeof(want)));
}

TEST(PcmDouble, FullScaleWorstCaseClampsAndDoesNotWrap)
{
	/* A full-scale pattern that drives phase B's third section past
	 * 32 bits in its last sample: a 32-bit intermediate would wrap and
	 * flip that output to -32768. */
	const char *pattern = "1010101010101010101010101010101001010011";
	Samples in;
	for (const char *p = pattern; *p; p++)
		in.push_back(*p == '1' ? 32767 : -32768);
	const Samples want = {
		462,    3205,   10079,  17736,  15962,  -477,   -17464, -12839,
		10275,  19261,  -1660,  -21027, -6042,  20132,  12307,  -17842,
		-17206, 14891,  20971,  -11695, -23839, 8479,   26016,  -5364,
		-27664, 2411,   28910,  357,    -29853, -2932,  30565,  5315,
		-31103, -7516,  31510,  9545,   -31818, -11414, 32050,  13133,
		-32226, -14716, 32359,  16172,  -32459, -17510, 32535,  18741,
		-32592, -19872, 32635,  20912,  -32668, -21868, 32693,  22747,
		-32712, -23555, 32726,  24298,  -32737, -24981, 32745,  25609,
		-32768, -32599, 12595,  -8754,  -32768, -26251, 32767,  32767,
		-32768, -32768, 32767,  32767,  -32768, -32768, -22843, 32767};
	audio_pcm_upsample_state s = cleared();
	EXPECT_EQ(doubled(in, s), want);
	const int32_t words[8] = {536870912, 692625262, 675553428, 1182367755,
				  536870912, 587843518, 93319881,  -374249419};
	EXPECT_EQ(0, memcmp(s.word, words, sizeof(words)));
}

TEST(PcmDouble, SplitBuffersEqualOneBufferAtAnyAlignment)
{
	Samples in;
	for (int i = 0; i < 200; i++)
		in.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));

	audio_pcm_upsample_state whole_state = cleared();
	const Samples whole = doubled(in, whole_state);

	for (size_t cut : {1u, 37u, 100u, 199u}) {
		audio_pcm_upsample_state s = cleared();
		Samples first(in.begin(), in.begin() + static_cast<long>(cut));
		Samples second(in.begin() + static_cast<long>(cut), in.end());
		Samples out = doubled(first, s, 1);
		const Samples rest = doubled(second, s, 3);
		out.insert(out.end(), rest.begin(), rest.end());
		EXPECT_EQ(out, whole) << "cut at " << cut;
		EXPECT_EQ(0, memcmp(&s, &whole_state, sizeof(s))) << cut;
	}
}

TEST(PcmDouble, OddByteAndShortAndBadInput)
{
	audio_pcm_upsample_state s = cleared();
	unsigned char buf[10];
	memset(buf, 0x77, sizeof(buf));
	/* a single byte is no sample: nothing changes */
	EXPECT_EQ(audio_pcm_double_upsample(buf, 1, &s), 2);
	EXPECT_EQ(buf[0], 0x77);
	EXPECT_EQ(s.word[0], 0);

	/* an odd last byte is ignored: two samples in, four out */
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(audio_pcm_double_upsample(buf, 5, &s), 10);
	EXPECT_EQ(0, memcmp(buf, "\0\0\0\0\0\0\0\0", 8));

	EXPECT_EQ(audio_pcm_double_upsample(nullptr, 4, &s), -1);
	EXPECT_EQ(audio_pcm_double_upsample(buf, 4, nullptr), -1);
	EXPECT_EQ(audio_pcm_double_upsample(buf, 0, &s), -1);
	EXPECT_EQ(audio_pcm_double_upsample(buf, -2, &s), -1);

	/* 2 * len would not fit the result: refused before any byte is read
	 * (the buffer here is far shorter than len) */
	memset(buf, 0x55, sizeof(buf));
	s = cleared();
	EXPECT_EQ(audio_pcm_double_upsample(buf, INT_MAX / 2 + 1, &s), -1);
	EXPECT_EQ(audio_pcm_double_upsample(buf, INT_MAX, &s), -1);
	EXPECT_EQ(buf[0], 0x55);
	EXPECT_EQ(s.word[0], 0);
}

} // namespace
