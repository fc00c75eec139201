#pragma once
// The generated notes of the benchmarks: 5,000 words made of syllables, drawn with a Zipf-like
// frequency, and 200 tags, so that every benchmark over a library of notes reads the same kind
// of text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "models/note.h"

namespace quilm_bench {

// Ranks drawn with probability proportional to 1 / rank.
class Zipf {
public:
    explicit Zipf(size_t n) : cdf_(n) {
        double sum = 0;
        for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
        for (double& c : cdf_) c /= sum;
    }
    size_t draw(std::mt19937_64& rng) const {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    }

private:
    std::vector<double> cdf_;
};

struct Vocabulary {
    static constexpr size_t WORDS = 5000;
    static constexpr size_t TAGS = 200;

    std::vector<std::string> words;
    std::vector<std::string> tags;
    Zipf word_rank{WORDS};
    Zipf tag_rank{TAGS};

    Vocabulary() {
        static const char* syllables[] = {"ba", "ce", "di", "fo", "gu", "ha", "je",
                                          "ki", "lo", "mu", "na", "pe", "qi", "ro",
                                          "su", "ta", "ve", "wi", "xo", "zu"};
        for (size_t i = 0; words.size() < WORDS; ++i) {
            std::string w;
            for (size_t k = i;; k /= 20) {
                w += syllables[k % 20];
                if (k < 20) break;
            }
            if (i >= 20) words.push_back(w);
        }
        for (size_t i = 0; i < TAGS; ++i) {
            std::string tag = "tag";
            tag += std::to_string(i);
            tags.push_back(std::move(tag));
        }
    }

    // The private fields of the n-th note: a title of four words, about 470 bytes of text,
    // 0-4 tags, "todo" for one note in ten, a color and `mod` n.
    void fill(quilm_core::models::note::Note& note, std::mt19937_64& rng, size_t n) const {
        std::string title;
        for (int k = 0; k < 4; ++k) {
            if (k) title += ' ';
            title += words[word_rank.draw(rng)];
        }
        std::string text;
        while (text.size() < 470) {
            if (!text.empty()) text += ' ';
            text += words[word_rank.draw(rng)];
        }
        note.title = std::move(title);
        note.text = std::move(text);
        std::vector<std::string> note_tags;
        for (uint64_t k = rng() % 5; k > 0; --k) note_tags.push_back(tags[tag_rank.draw(rng)]);
        note.tags = std::move(note_tags);
        if (rng() % 10 == 0) note.type = "todo";
        note.color = static_cast<int64_t>(rng() % 4);
        note.mod = static_cast<int64_t>(n);
    }
};

}  // namespace quilm_bench
