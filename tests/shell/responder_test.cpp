/*
 * Gives a Responder a sink that records deliveries, then checks that one answer comes out however
 * it is used: answered twice, not at all, or from four threads at once. The inner scopes matter,
 * since the destructor may deliver too and has to run before the answers are counted. The last
 * test covers page_reply_text, which turns an answer into prefixed text.
 */
#include "shell/responder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace kestrine::shell {
namespace {

// The sink captures this object's address, so it must outlive the Responder; hence each test
// declares it outside the inner scope. The mutex is for deliveries from several threads.
struct Delivered {
  std::mutex mutex;
  std::vector<CommandAnswer> answers;
  Responder::Deliver sink() {
    return [this](CommandAnswer answer) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
    };
  }
};

TEST(Responder, TheFirstAnswerWinsAndLaterOnesAreDropped) {
  Delivered delivered;
  {
    Responder responder(delivered.sink());
    responder.reject("\"invalid args\"");
    responder.resolve("{\"ok\":true}");
    EXPECT_TRUE(responder.answered());
  }
  ASSERT_EQ(delivered.answers.size(), 1u);
  EXPECT_FALSE(delivered.answers[0].success);
  EXPECT_EQ(delivered.answers[0].json, "\"invalid args\"");
}

TEST(Responder, DroppedUnansweredItAnswersAFailureItself) {
  Delivered delivered;
  { Responder responder(delivered.sink()); }
  ASSERT_EQ(delivered.answers.size(), 1u);
  EXPECT_FALSE(delivered.answers[0].success);
  EXPECT_EQ(delivered.answers[0].json, kUnansweredCommand);
}

TEST(Responder, AnswersRacingFromManyThreadsDeliverExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    Delivered delivered;
    {
      auto responder = std::make_shared<Responder>(delivered.sink());
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([responder, i] { responder->resolve(std::to_string(i)); });
      }
      // Joining ends the threads' use of the Responder, so the last reference goes at the closing
      // brace and the answers can be read without the lock.
      for (auto& thread : threads) thread.join();
    }
    ASSERT_EQ(delivered.answers.size(), 1u);
    EXPECT_TRUE(delivered.answers[0].success);
  }
}

TEST(Responder, ThePageReplyTextCarriesTheAnswerAfterItsPrefix) {
  struct Case {
    CommandAnswer answer;
    std::string text;
  };
  // The byte 0xff and the unfinished sequence 0xc3 become one replacement character each.
  const Case cases[] = {
      {{true, "{\"a\":\"\u00e9 \u2014 \U0001f332\"}"}, "ok:{\"a\":\"\u00e9 \u2014 \U0001f332\"}"},
      {{false, "\"Command x not found\""}, "error:\"Command x not found\""},
      // WebKit would answer nothing for bytes that are not UTF-8: they arrive replaced instead.
      {{true, "\"a\xff\xc3" "b\""}, "ok:\"a\uFFFD\uFFFD" "b\""},
      // A NUL would cut the text short where WebKit reads it.
      {{true, std::string("\"a\0b\"", 5)}, std::string("error:") + kAnswerNotSendable},
  };
  for (const auto& c : cases) EXPECT_EQ(page_reply_text(c.answer), c.text) << c.answer.json;
}

}  // namespace
}  // namespace kestrine::shell
