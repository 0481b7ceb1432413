#pragma once

#include <QObject>
#include <QString>

// What the generation runs publish: about the run on show, whether one is
// being made, its one line of status and how far it has come; and whether
// the player's podcast button has a podcast being made, with the step it is
// at. The pipeline is its one owner and writer (GenerationPipeline
// implements it); AppState reads through to it. GUI thread only.
class ProcessingState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QString processingMessage READ processingMessage NOTIFY processingMessageChanged)
    Q_PROPERTY(double processingProgress READ processingProgress NOTIFY processingProgressChanged)
    Q_PROPERTY(bool isGeneratingPodcast READ isGeneratingPodcast NOTIFY isGeneratingPodcastChanged)
    Q_PROPERTY(QString podcastGenerationProgress READ podcastGenerationProgress NOTIFY
                   podcastGenerationProgressChanged)

public:
    using QObject::QObject;
    ~ProcessingState() override = default;

    virtual bool isProcessing() const = 0;
    virtual const QString& processingMessage() const = 0;
    // 0 to 1.
    virtual double processingProgress() const = 0;
    virtual bool isGeneratingPodcast() const = 0;
    // The step the podcast being made is at; empty when none is.
    virtual const QString& podcastGenerationProgress() const = 0;

    // The application's runs (made on first use by the pipeline service).
    static ProcessingState& shared();

signals:
    void isProcessingChanged();
    void processingMessageChanged();
    void processingProgressChanged();
    void isGeneratingPodcastChanged();
    void podcastGenerationProgressChanged();
};
