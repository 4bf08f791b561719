/*
 * Breaks a command line into words by shell-style quoting: blanks separate words, # between words
 * starts a comment up to the newline, a backslash escapes the next byte, single quotes keep
 * everything literally, and double quotes honor only a few backslash escapes. A byte-by-byte state
 * machine builds the current word and pushes it when a blank or the end of the line ends it.
 * Nothing is expanded. A quote still open at the end is the only error.
 */
#include "orders/orders.hpp"

namespace viduvorori {

// Appends the error's name; a value outside the enumeration appends nothing.
void append_debug(std::string& out, SplitError error) {
  switch (error) {
    case SplitError::UnterminatedQuote:
      out += "UnterminatedQuote";
      return;
  }
}

std::expected<std::vector<std::string>, SplitError> split_words(std::string_view line) {
  // The backslash states record that the previous byte was an escape. Word differs from Between
  // because a word already begun, even an empty one from a closed quote, is pushed at the next
  // blank.
  enum class State {
    Between,           // outside any word
    BetweenBackslash,  // a backslash seen between words
    Word,              // inside a word, outside quotes
    WordBackslash,     // a backslash seen inside a word, outside quotes
    SingleQuoted,
    DoubleQuoted,
    DoubleQuotedBackslash,
    Comment,
  };

  std::vector<std::string> words;
  std::string word;
  State state = State::Between;

  // Every special character is ASCII, so the bytes of a multi-byte UTF-8 character are
  // always taken as they are.
  for (const char c : line) {
    switch (state) {
      case State::Between:
        switch (c) {
          case ' ':
          case '\t':
          case '\n':
            break;
          // # starts a comment only here, between words. In Word it is an ordinary byte, so lp#x
          // stays one word.
          case '#':
            state = State::Comment;
            break;
          case '\\':
            state = State::BetweenBackslash;
            break;
          case '\'':
            state = State::SingleQuoted;
            break;
          case '"':
            state = State::DoubleQuoted;
            break;
          default:
            // Any other byte, including a carriage return, begins a word, so the carriage return
            // of a CRLF line ends up on the last word.
            word += c;
            state = State::Word;
        }
        break;
      case State::BetweenBackslash:
        // A backslash-newline between words is a line continuation and starts no word. Any other
        // escaped byte, even a blank or a quote, begins a word literally.
        if (c == '\n') {
          state = State::Between;
        } else {
          word += c;
          state = State::Word;
        }
        break;
      case State::Word:
        switch (c) {
          case ' ':
          case '\t':
          case '\n':
            words.push_back(std::move(word));
            // The string is cleared after the move because a moved-from string is only valid, not
            // guaranteed empty.
            word.clear();
            state = State::Between;
            break;
          case '\\':
            state = State::WordBackslash;
            break;
          case '\'':
            state = State::SingleQuoted;
            break;
          case '"':
            state = State::DoubleQuoted;
            break;
          default:
            word += c;
        }
        break;
      case State::WordBackslash:
        // Inside a word a backslash-newline is dropped, joining the two lines into one word.
        if (c != '\n') word += c;
        state = State::Word;
        break;
      case State::SingleQuoted:
        if (c == '\'') {
          // A closing quote returns to Word, not Between. Quoted pieces therefore join whatever
          // touches them, and a lone pair of quotes still yields an empty word.
          state = State::Word;
        } else {
          word += c;
        }
        break;
      case State::DoubleQuoted:
        switch (c) {
          case '"':
            state = State::Word;
            break;
          case '\\':
            state = State::DoubleQuotedBackslash;
            break;
          default:
            word += c;
        }
        break;
      case State::DoubleQuotedBackslash:
        // Only a double quote, dollar, backtick, backslash or newline loses the backslash. For any
        // other byte both are kept, so a quoted Windows path keeps its backslashes.
        switch (c) {
          case '\n':
            break;
          case '"':
          case '$':
          case '`':
          case '\\':
            word += c;
            break;
          default:
            word += '\\';
            word += c;
        }
        state = State::DoubleQuoted;
        break;
      case State::Comment:
        if (c == '\n') state = State::Between;
        break;
    }
  }

  switch (state) {
    case State::Between:
    case State::Comment:
      break;
    case State::BetweenBackslash:
    case State::WordBackslash:
      // A backslash as the last byte has nothing to escape, so it is kept as a character of the
      // last word.
      word += '\\';
      words.push_back(std::move(word));
      break;
    case State::Word:
      words.push_back(std::move(word));
      break;
    // Ending inside quotes, even just after a backslash within double quotes, fails the whole line
    // instead of returning partial words.
    case State::SingleQuoted:
    case State::DoubleQuoted:
    case State::DoubleQuotedBackslash:
      return std::unexpected(SplitError::UnterminatedQuote);
  }
  return words;
}

}  // namespace viduvorori
