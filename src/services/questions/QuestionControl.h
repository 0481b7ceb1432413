#pragma once

class AppState;
class QObject;

// The question control, wherever it is pressed (the floating player's
// question button, the Ask Question shortcut): by the state AppState shows,
// it stops listening, sends what was heard, does nothing while an answer
// comes, or starts listening, after looking for the microphone and the speech
// model and asking the user (PermissionManager's alert) when either is
// missing. Its work runs after the current GUI work, while `context` lives.
// GUI thread only.
namespace QuestionControl {

// Whether there is something to ask about (audio playing, or the text of
// what was played) or a question under way.
bool isAvailable(const AppState& state);
void press(QObject* context);

} // namespace QuestionControl
